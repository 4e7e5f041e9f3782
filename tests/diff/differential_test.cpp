// Differential tests: random programs compiled for the CPU (in the exact
// tier, and in the fast tier on one and on two threads), and through the
// CUDA path onto the host emulation of the CUDA runtime, compared with the
// reference evaluator.
//
// Each program comes from one seed (tests/support/random_component.h). It is
// compiled through the C interface; a compile error counts as a rejection
// (grouped by message), not a failure. A compiled program runs in a forked
// child on outputs surrounded by guard zones and pre-filled with a NaN
// pattern, so a crash, a hang, a write outside an output or an element
// left unwritten shows up. Outputs are compared with the evaluator within
// a float32 error bound. Each compiled program is also called with inputs
// that do not fit it (a wrong rank; two extents that must agree and do
// not), which the library must refuse with a message. For a sample of the
// programs, and for every failing one, the text q_code returns is also
// built with `cc -fsanitize=address,undefined` together with a small driver
// of our own and run on inputs of exactly their size (the wrong-input calls
// and the sanitizer builds are made in the CPU run only; the GPU run counts
// the launches the library refuses for their inputs as rejections). Failing programs are
// shrunk (smaller trees, fewer schedule items, smaller extents) and printed
// as source form with input shapes and data.
//
// CI runs a fixed seed range. Environment variables select another run:
//   QUARN_DIFF_SEED        first seed (default 0)
//   QUARN_DIFF_COUNT       number of programs (default: the CI range)
//   QUARN_DIFF_GPU_COUNT   the same for the run on the emulated GPU
//   QUARN_DIFF_AUTO_COUNT  the same for the run with automatic schedules
//   QUARN_DIFF_FAST_COUNT  the same for each run in the fast tier
//   QUARN_DIFF_ASAN_EVERY  sanitizer build for every n-th program (0: never)
//   QUARN_DIFF_VERBOSE     1: print every program with its outcome
//   QUARN_DIFF_SHRINK      compile budget for shrinking one failure (60);
//                          only the first ten failures are shrunk
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib.h"
#include "quarn.h"
#include "schedule/auto.h"
#include "support/internal_terms.h"
#include "support/random_component.h"
#include "support/reference.h"

namespace {

using compiler::ir::component::Component;
using compiler::ir::expr::Expr;
using quarn_test::RandomProgram;
using quarn_test::RefTensor;
using quarn_test::RefValue;

// The CI range: seeds [0, kCiCount), with a sanitizer build every
// kCiAsanEvery-th program.
constexpr std::size_t kCiCount = 150;
constexpr std::size_t kCiAsanEvery = 15;
// The CI range of the run on the emulated GPU, whose builds are slower.
constexpr std::size_t kCiGpuCount = 60;
// The CI range scanned for programs with unscheduled expressions, which run
// again with automatic schedules.
constexpr std::size_t kCiAutoCount = 150;
// The CI range of each run in the fast tier, with its sanitizer sample.
constexpr std::size_t kCiFastCount = 100;
constexpr std::size_t kCiFastAsanEvery = 20;

std::size_t env_number(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return static_cast<std::size_t>(std::strtoull(text, nullptr, 10));
}

// ------------------------------------------------------------ outcomes

enum class Kind { Pass, Rejected, Failed };

struct Outcome {
  Kind kind = Kind::Pass;
  std::string message;  // the rejection or the failure
};

Outcome pass() {
  return {Kind::Pass, {}};
}
Outcome rejected(std::string m) {
  return {Kind::Rejected, std::move(m)};
}
Outcome failed(std::string m) {
  return {Kind::Failed, std::move(m)};
}

// The rejection's message with numbers replaced, so that messages differing
// only in an expression, node or loop number count together.
std::string message_class(const std::string& message) {
  static const std::regex digits("[0-9]+");
  return std::regex_replace(message, digits, "N");
}

std::string shape_text(const std::vector<std::size_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::string shapes_text(const std::vector<std::vector<std::size_t>>& shapes) {
  std::vector<std::string> parts;
  for (const auto& s : shapes) parts.push_back(shape_text(s));
  return fmt::format("{}", fmt::join(parts, " "));
}

std::vector<RefTensor> reference_inputs(const RandomProgram& p) {
  std::vector<RefTensor> out;
  for (std::size_t j = 0; j < p.shapes.size(); ++j) {
    RefTensor t{p.shapes[j], {}};
    for (float x : p.data[j]) t.data.push_back({static_cast<double>(x), 0});
    out.push_back(std::move(t));
  }
  return out;
}

// Compares the outputs of one run with the reference; the first mismatch
// is the message.
std::optional<std::string> compare_outputs(const std::vector<RefTensor>& want,
                                           const std::vector<std::vector<std::size_t>>& shapes,
                                           const std::vector<std::vector<float>>& got,
                                           const char* where) {
  if (got.size() != want.size()) {
    return fmt::format("{}: {} outputs, expected {}", where, got.size(), want.size());
  }
  for (std::size_t o = 0; o < want.size(); ++o) {
    if (shapes[o] != want[o].shape) {
      return fmt::format("{}: output {} has shape {}, expected {}", where, o, shape_text(shapes[o]),
                         shape_text(want[o].shape));
    }
    for (std::size_t e = 0; e < want[o].data.size(); ++e) {
      const RefValue& r = want[o].data[e];
      if (!quarn_test::matches(r, got[o][e])) {
        return fmt::format("{}: output {} element {} is {}, expected {} (error bound {})", where, o,
                           e, got[o][e], r.value, r.error);
      }
    }
  }
  return std::nullopt;
}

// ------------------------------------------------ running in a child

// Guard floats on either side of every output, and the pattern that fills
// the guards and the outputs before a run (a quiet NaN no operation makes).
constexpr std::size_t kGuard = 8;
constexpr std::uint32_t kPoison = 0x7fc0dead;

float poison() {
  float f;
  std::memcpy(&f, &kPoison, sizeof f);
  return f;
}

bool is_poison(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits == kPoison;
}

// Shared memory the child writes its results into.
class SharedFloats {
 public:
  explicit SharedFloats(std::size_t n) : n_(std::max<std::size_t>(n, 1)) {
    void* p = mmap(nullptr, n_ * sizeof(float), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                   -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<float*>(p);
  }
  ~SharedFloats() {
    if (data_ != nullptr) munmap(data_, n_ * sizeof(float));
  }
  SharedFloats(const SharedFloats&) = delete;
  SharedFloats& operator=(const SharedFloats&) = delete;
  float* data() { return data_; }

 private:
  std::size_t n_;
  float* data_ = nullptr;
};

struct RunResult {
  std::optional<std::string> failure;            // crash, hang, guard, call failure
  std::vector<std::vector<std::size_t>> shapes;  // from q_output_shapes
  std::vector<std::vector<float>> outputs;
};

// Runs `program` on the inputs in a forked child. The child may crash or
// hang without taking the test down.
RunResult run_in_child(QProgram* program, const RandomProgram& p) {
  RunResult result;
  const std::size_t count = q_output_count(program);
  std::vector<std::size_t> ranks(count);
  if (count > 0 && q_output_ranks(program, ranks.data()) != 0) {
    result.failure = fmt::format("q_output_ranks: {}", q_error());
    return result;
  }
  std::vector<Tensor> inputs;
  for (std::size_t j = 0; j < p.shapes.size(); ++j) {
    inputs.push_back(Tensor{p.data[j].data(), p.shapes[j].data(), p.shapes[j].size()});
  }
  result.shapes.resize(count);
  std::vector<std::size_t*> shape_ptrs(count);
  for (std::size_t o = 0; o < count; ++o) {
    result.shapes[o].assign(ranks[o], 0);
    shape_ptrs[o] = result.shapes[o].data();
  }
  // The shape query runs generated code too, so it runs in the child; the
  // shapes come back first, then the outputs.
  constexpr std::size_t kMaxRank = 16;
  for (std::size_t r : ranks) {
    if (r > kMaxRank) {
      result.failure = fmt::format("output rank {} is implausible", r);
      return result;
    }
  }
  SharedFloats shape_area(count * kMaxRank * 2 + 2);
  std::size_t* shared_shapes = reinterpret_cast<std::size_t*>(shape_area.data());
  // The child needs the output sizes before it runs, so it asks for the
  // shapes itself and reports them; outputs go to a second area sized from
  // a first child that only answers the shape query.
  auto wait_child = [&](pid_t pid) -> std::optional<std::string> {
    int status = 0;
    const auto start = std::chrono::steady_clock::now();
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return std::string("the program hangs (killed after 30 s)");
      }
      usleep(1000);
    }
    if (WIFSIGNALED(status))
      return fmt::format("the program crashed with signal {}", WTERMSIG(status));
    if (WEXITSTATUS(status) != 0)
      return fmt::format("the child exited with status {}", WEXITSTATUS(status));
    return std::nullopt;
  };
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<std::size_t*> ptrs(count);
    for (std::size_t o = 0; o < count; ++o) ptrs[o] = shared_shapes + o * kMaxRank;
    if (count > 0 && q_output_shapes(program, inputs.data(), inputs.size(), ptrs.data()) != 0)
      _exit(3);
    _exit(0);
  }
  if (auto f = wait_child(pid)) {
    result.failure = "shape query: " + *f;
    return result;
  }
  std::size_t total = 0;
  std::vector<std::size_t> lens(count);
  for (std::size_t o = 0; o < count; ++o) {
    std::size_t n = 1;
    for (std::size_t d = 0; d < ranks[o]; ++d) {
      result.shapes[o][d] = shared_shapes[o * kMaxRank + d];
      n *= result.shapes[o][d];
    }
    if (n > (std::size_t{1} << 26)) {
      result.failure = fmt::format("output {} would hold {} elements", o, n);
      return result;
    }
    lens[o] = n;
    total += n + 2 * kGuard;
  }
  SharedFloats area(total + 1);
  float* base = area.data();
  std::fill(base, base + total + 1, poison());
  std::vector<TensorMut> outs(count);
  std::size_t at = 0;
  std::vector<std::size_t> starts(count);
  for (std::size_t o = 0; o < count; ++o) {
    starts[o] = at + kGuard;
    outs[o] = TensorMut{base + starts[o], result.shapes[o].data(), ranks[o]};
    at += lens[o] + 2 * kGuard;
  }
  // A refusal's message comes back through shared memory.
  constexpr std::size_t kMessageBytes = 1024;
  SharedFloats message_area(kMessageBytes / sizeof(float));
  char* message = reinterpret_cast<char*>(message_area.data());
  fflush(nullptr);
  pid = fork();
  if (pid == 0) {
    const int rc = q_exec_into(program, inputs.data(), inputs.size(), outs.data(), count);
    if (rc != 0 && q_error() != nullptr) std::strncpy(message, q_error(), kMessageBytes - 1);
    _exit(rc == 0 ? 0 : 4);
  }
  if (auto f = wait_child(pid)) {
    result.failure = *f == "the child exited with status 4"
                         ? fmt::format("q_exec_into failed: {}", message)
                         : *f;
    return result;
  }
  for (std::size_t o = 0; o < count; ++o) {
    const float* first = base + starts[o];
    for (std::size_t g = 0; g < kGuard; ++g) {
      if (!is_poison(first[-1 - static_cast<std::ptrdiff_t>(g)]) ||
          !is_poison(first[lens[o] + g])) {
        result.failure = fmt::format("the program wrote outside output {}", o);
        return result;
      }
    }
    for (std::size_t e = 0; e < lens[o]; ++e) {
      if (is_poison(first[e])) {
        result.failure = fmt::format("output {} element {} was never written", o, e);
        return result;
      }
    }
    result.outputs.emplace_back(first, first + lens[o]);
  }
  return result;
}

// --------------------------------------------- the sanitizer build

// A driver appended to the generated text: reads the inputs from a file,
// asks the program for its output shapes, runs it on heap buffers of exactly
// the right size and writes the outputs.
constexpr const char* kHarness = R"(
#include <stdio.h>
static size_t read_size(FILE* f) { size_t v = 0; if (fread(&v, sizeof v, 1, f) != 1) exit(90); return v; }
int main(int argc, char** argv) {
  if (argc != 3) return 91;
  FILE* in = fopen(argv[1], "rb");
  if (in == NULL) return 92;
  size_t n = read_size(in);
  Tensor* inputs = (Tensor*)malloc((n ? n : 1) * sizeof(Tensor));
  for (size_t j = 0; j < n; ++j) {
    size_t rank = read_size(in);
    size_t* shape = (size_t*)malloc((rank ? rank : 1) * sizeof(size_t));
    size_t len = 1;
    for (size_t d = 0; d < rank; ++d) { shape[d] = read_size(in); len *= shape[d]; }
    float* data = (float*)malloc((len ? len : 1) * sizeof(float));
    if (len && fread(data, sizeof(float), len, in) != len) return 93;
    Tensor t = {data, shape, rank};
    memcpy(&inputs[j], &t, sizeof t);
  }
  fclose(in);
  size_t m = count();
  size_t* out_ranks = (size_t*)malloc((m ? m : 1) * sizeof(size_t));
  ranks(out_ranks);
  size_t** out_shapes = (size_t**)malloc((m ? m : 1) * sizeof(size_t*));
  for (size_t o = 0; o < m; ++o) out_shapes[o] = (size_t*)malloc((out_ranks[o] ? out_ranks[o] : 1) * sizeof(size_t));
  shapes(inputs, out_shapes);
  TensorMut* outputs = (TensorMut*)malloc((m ? m : 1) * sizeof(TensorMut));
  size_t* lens = (size_t*)malloc((m ? m : 1) * sizeof(size_t));
  for (size_t o = 0; o < m; ++o) {
    size_t len = 1;
    for (size_t d = 0; d < out_ranks[o]; ++d) len *= out_shapes[o][d];
    lens[o] = len;
    float* data = (float*)malloc(len * sizeof(float));
    for (size_t e = 0; e < len; ++e) data[e] = NAN;
    TensorMut t = {data, out_shapes[o], out_ranks[o]};
    memcpy(&outputs[o], &t, sizeof t);
  }
  exec(inputs, outputs);
  FILE* out = fopen(argv[2], "wb");
  if (out == NULL) return 94;
  fwrite(&m, sizeof m, 1, out);
  for (size_t o = 0; o < m; ++o) {
    fwrite(&out_ranks[o], sizeof(size_t), 1, out);
    fwrite(out_shapes[o], sizeof(size_t), out_ranks[o], out);
    fwrite(outputs[o].data, sizeof(float), lens[o], out);
  }
  fclose(out);
  return 0;
}
)";

class Scratch {
 public:
  Scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "quarn_diff_XXXXXX").string();
    if (mkdtemp(templ.data()) != nullptr) dir_ = templ;
  }
  ~Scratch() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

bool sanitizer_available(const Scratch& scratch) {
  static const bool available = [&] {
    const auto src = scratch.dir() / "probe.c";
    std::ofstream(src) << "int main(void) { return 0; }\n";
    const std::string cmd = fmt::format(
        "cc -fsanitize=address,undefined -o '{}' '{}' >/dev/null 2>&1 && "
        "ASAN_OPTIONS=detect_leaks=0 '{}' >/dev/null 2>&1",
        (scratch.dir() / "probe").string(), src.string(), (scratch.dir() / "probe").string());
    return std::system(cmd.c_str()) == 0;
  }();
  return available;
}

std::optional<std::string> check_with_sanitizers(const Component& component, const RandomProgram& p,
                                                 const std::vector<RefTensor>& want,
                                                 const Scratch& scratch, const QOptions* options) {
  QComponent handle{component};
  char* code = q_code_with(&handle, Cpu, options);
  if (code == nullptr) return fmt::format("q_code failed after q_compile succeeded: {}", q_error());
  const auto dir = scratch.dir();
  const auto src = dir / "program.c";
  {
    std::ofstream out(src);
    out << code << "\n#include <string.h>\n" << kHarness;
  }
  q_string_free(code);
  {
    std::ofstream in(dir / "inputs.bin", std::ios::binary);
    auto put = [&](std::size_t v) { in.write(reinterpret_cast<const char*>(&v), sizeof v); };
    put(p.shapes.size());
    for (std::size_t j = 0; j < p.shapes.size(); ++j) {
      put(p.shapes[j].size());
      for (std::size_t e : p.shapes[j]) put(e);
      in.write(reinterpret_cast<const char*>(p.data[j].data()),
               static_cast<std::streamsize>(p.data[j].size() * sizeof(float)));
    }
  }
  std::filesystem::remove(dir / "outputs.bin");
  const auto exe = dir / "program";
  const auto log = dir / "log.txt";
  // The fast tier's pragmas take effect as in its own build.
  const bool fast = options != nullptr && options->level == Q_LEVEL_FAST;
  const std::string openmp = !fast ? "" : options->threads > 1 ? "-fopenmp " : "-fopenmp-simd ";
  const std::string build = fmt::format(
      "cc -fsanitize=address,undefined -fno-sanitize-recover=all -g -O1 {}-o '{}' '{}' -lm >'{}' "
      "2>&1",
      openmp, exe.string(), src.string(), log.string());
  if (std::system(build.c_str()) != 0) {
    std::ifstream l(log);
    std::string text((std::istreambuf_iterator<char>(l)), std::istreambuf_iterator<char>());
    return "the generated text does not build with sanitizers:\n" + text.substr(0, 2000);
  }
  const std::string run =
      fmt::format("ASAN_OPTIONS=detect_leaks=0 timeout 60 '{}' '{}' '{}' >'{}' 2>&1", exe.string(),
                  (dir / "inputs.bin").string(), (dir / "outputs.bin").string(), log.string());
  if (std::system(run.c_str()) != 0) {
    std::ifstream l(log);
    std::string text((std::istreambuf_iterator<char>(l)), std::istreambuf_iterator<char>());
    return "the sanitizer build fails:\n" + text.substr(0, 3000);
  }
  std::ifstream out(dir / "outputs.bin", std::ios::binary);
  auto get = [&]() {
    std::size_t v = 0;
    out.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
  };
  const std::size_t m = get();
  std::vector<std::vector<std::size_t>> shapes(m);
  std::vector<std::vector<float>> outputs(m);
  for (std::size_t o = 0; o < m && out; ++o) {
    shapes[o].resize(get());
    for (std::size_t& e : shapes[o]) e = get();
    outputs[o].resize(quarn_test::element_count(shapes[o]));
    out.read(reinterpret_cast<char*>(outputs[o].data()),
             static_cast<std::streamsize>(outputs[o].size() * sizeof(float)));
  }
  if (!out) return std::string("the sanitizer build wrote short outputs");
  return compare_outputs(want, shapes, outputs, "sanitizer build");
}

// ------------------------------------------------------ one program

// Launches the library refuses before a GPU run: inputs whose geometry a
// GPU cannot launch. The program is fine; these inputs do not suit it.
bool is_launch_refusal(const std::string& failure) {
  static const std::regex refusal(
      "q_exec_into failed: (kernel [0-9]+ needs .*|empty tensors are not supported on the GPU)");
  return std::regex_match(failure, refusal);
}

struct Checker {
  Scratch scratch;
  // Cpu, or Cuda with the kernels run by the host emulation of the CUDA
  // runtime (then device memory is host memory, and the checks that only
  // concern the CPU path are left out).
  Device device = Cpu;
  // Compile with the schedules the automatic scheduler chooses for the
  // program's unscheduled expressions.
  bool automatic = false;
  // The code tier and threads; null for the exact tier.
  const QOptions* options = nullptr;
  std::map<std::string, std::size_t> input_checks;  // outcome of the inconsistent call

  // The automatic scheduler's options for this device and tier.
  compiler::schedule::AutoOptions search_options() const {
    const bool fast = device == Cpu && options != nullptr && options->level == Q_LEVEL_FAST;
    return {.cuda = device == Cuda,
            .fast = fast,
            .threads = fast ? std::max<std::uint32_t>(options->threads, 1) : 1};
  }

  Outcome check(const RandomProgram& p, bool with_sanitizers) {
    auto want = quarn_test::evaluate_component(p.component, reference_inputs(p));
    if (!want) return failed("the reference evaluator refuses the program: " + want.error());
    const Component compiled =
        automatic ? compiler::schedule::autoschedule(p.component, search_options()) : p.component;
    QComponent handle{compiled};
    QProgram* program = q_compile_with(&handle, device, options);
    if (program == nullptr) {
      const std::string message = q_error();
      // A program the C or CUDA compiler cannot build is the code
      // generator's fault, not a rejection.
      if (message.starts_with("cc failed") || message.starts_with("nvcc failed"))
        return failed(message);
      // Automatic schedules never turn a program that compiles into one
      // that does not.
      if (automatic) {
        QComponent written{p.component};
        if (QProgram* plain = q_compile(&written, device); plain != nullptr) {
          q_program_free(plain);
          return failed("refused with automatic schedules only: " + message);
        }
      }
      return rejected(message);
    }
    RunResult run = run_in_child(program, p);
    std::optional<std::string> unchecked;
    if (!run.failure && device == Cpu && q_output_count(program) > 0)
      unchecked = try_inconsistent_inputs(program, p);
    q_program_free(program);
    if (run.failure && device == Cuda && is_launch_refusal(*run.failure))
      return rejected(*run.failure);
    if (run.failure) return failed(*run.failure);
    if (unchecked) return failed(*unchecked);
    if (auto m = compare_outputs(*want, run.shapes, run.outputs, "q_exec_into")) return failed(*m);
    if (with_sanitizers && device == Cpu && sanitizer_available(scratch)) {
      if (auto m = check_with_sanitizers(compiled, p, *want, scratch, options)) return failed(*m);
    }
    return pass();
  }

  // Calls that do not fit the program: one input with an extra extent of 1
  // (the wrong rank), and, where two input dimensions must agree, one of
  // them one larger. The library must refuse both with a message before
  // any generated code runs. They run in a child, so a library that ran
  // the program on them cannot take the test down.
  std::optional<std::string> try_inconsistent_inputs(QProgram* program, const RandomProgram& p) {
    if (p.shapes.empty()) return std::nullopt;
    std::vector<std::vector<std::size_t>> wrong_rank = p.shapes;
    wrong_rank[0].push_back(1);
    if (!refused(program, p, wrong_rank, "wrong rank")) {
      return fmt::format("an input of the wrong rank ({} for input 0) was accepted",
                         shape_text(wrong_rank[0]));
    }
    // Dimensions that must agree share an inference class.
    auto labels = quarn_test::infer_input_shapes(p.component, [](std::size_t cls) { return cls; });
    if (!labels) return std::nullopt;
    std::map<std::size_t, std::pair<std::size_t, std::size_t>> first_seen;
    for (std::size_t j = 0; j < labels->size(); ++j) {
      for (std::size_t d = 0; d < (*labels)[j].size(); ++d) {
        auto [it, fresh] = first_seen.emplace((*labels)[j][d], std::pair{j, d});
        if (fresh) continue;
        std::vector<std::vector<std::size_t>> mismatch = p.shapes;
        ++mismatch[j][d];
        if (!refused(program, p, mismatch, "mismatched extents")) {
          return fmt::format("inputs with mismatched extents ({}) were accepted",
                             shapes_text(mismatch));
        }
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  // Whether q_exec refuses the inputs of `shapes` (data padded to their
  // size) with a message; the outcome is also counted under `what`.
  bool refused(QProgram* program, const RandomProgram& p,
               const std::vector<std::vector<std::size_t>>& shapes, const char* what) {
    std::vector<std::vector<float>> data;
    std::vector<Tensor> inputs;
    for (std::size_t j = 0; j < shapes.size(); ++j) {
      std::vector<float> d = p.data[j];
      d.resize(std::max<std::size_t>(quarn_test::element_count(shapes[j]), 1), 1.0f);
      data.push_back(std::move(d));
    }
    for (std::size_t j = 0; j < shapes.size(); ++j) {
      inputs.push_back(Tensor{data[j].data(), shapes[j].data(), shapes[j].size()});
    }
    SharedFloats flag(1);
    flag.data()[0] = 0;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      OutputTensors outs = q_exec(program, inputs.data(), inputs.size());
      const bool no =
          outs.tensors == nullptr && q_output_count(program) > 0 && q_error() != nullptr;
      q_outputs_free(outs.tensors, outs.count);
      flag.data()[0] = no ? 1.0f : 2.0f;
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    const float f = flag.data()[0];
    ++input_checks[fmt::format("{}: {}", what,
                               f == 1.0f   ? "refused"
                               : f == 2.0f ? "accepted"
                                           : "crashed")];
    return f == 1.0f;
  }
};

// ------------------------------------------------------------ shrinking

// Components one step simpler than `c`: a node replaced by one of its
// children, or an expression with less schedule.
std::vector<Component> simplifications(const Component& c) {
  namespace ic = compiler::ir::component;
  std::vector<Component> out;
  auto children = [](const Component& x) -> std::vector<const Component*> {
    return std::visit(
        [](const auto& v) -> std::vector<const Component*> {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, ic::Swap> || std::is_same_v<T, ic::BindInput>) {
            return {&*v.inner};
          } else if constexpr (std::is_same_v<T, ic::Identity> || std::is_same_v<T, Expr>) {
            return {};
          } else {
            return {&*v.first, &*v.second};
          }
        },
        x.node);
  };
  for (const Component* child : children(c)) out.push_back(*child);
  if (const auto* e = std::get_if<Expr>(&c.node)) {
    if (!e->order.empty()) {
      Expr x = *e;
      x.order.clear();
      out.push_back(x);
      for (std::size_t i = 0; i < e->order.size(); ++i) {
        if (std::holds_alternative<compiler::ir::expr::AxisPart>(e->order[i])) continue;
        Expr y = *e;
        y.order.erase(y.order.begin() + static_cast<std::ptrdiff_t>(i));
        out.push_back(y);
      }
    }
    for (std::size_t i = 0; i < e->splits.size(); ++i) {
      Expr x = *e;
      const char32_t axis = x.splits[i].axis;
      x.splits.erase(x.splits.begin() + static_cast<std::ptrdiff_t>(i));
      std::erase_if(x.order, [&](const compiler::ir::expr::OrderItem& item) {
        const auto* part = std::get_if<compiler::ir::expr::AxisPart>(&item);
        return part != nullptr && part->axis == axis && part->primes > 0;
      });
      out.push_back(x);
    }
  }
  // The same one level down, rebuilt around the simplified child.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ic::Swap>) {
          for (Component& s : simplifications(*v.inner)) out.push_back(ic::Swap{std::move(s)});
        } else if constexpr (std::is_same_v<T, ic::BindInput>) {
          for (Component& s : simplifications(*v.inner)) {
            out.push_back(ic::BindInput{std::move(s), v.index});
          }
        } else if constexpr (std::is_same_v<T, ic::Identity> || std::is_same_v<T, Expr>) {
        } else {
          for (Component& s : simplifications(*v.first)) out.push_back(T{std::move(s), *v.second});
          for (Component& s : simplifications(*v.second)) out.push_back(T{*v.first, std::move(s)});
        }
      },
      c.node);
  return out;
}

// A program for `component` with shapes and data drawn from `seed`; the
// extents of `caps` (by inference class) are taken when given.
std::optional<RandomProgram> instantiate(const Component& component, std::uint64_t seed,
                                         std::map<std::size_t, std::size_t>& extents) {
  std::mt19937_64 rng(seed);
  auto draw = [&](std::size_t cls) {
    auto it = extents.find(cls);
    if (it != extents.end()) return it->second;
    const std::size_t e = rng() % 6;
    extents[cls] = e;
    return e;
  };
  auto shapes = quarn_test::infer_input_shapes(component, draw);
  if (!shapes) return std::nullopt;
  RandomProgram p{component, quarn_test::ProgramFamily::Tree, *shapes, {}};
  for (const auto& s : *shapes)
    p.data.push_back(quarn_test::random_input_data(rng, s, rng() % 4 == 0));
  if (!quarn_test::evaluate_component(component, reference_inputs(p))) return std::nullopt;
  return p;
}

// Shrinks a failing program; returns the smallest failing one found and
// its failure.
std::pair<RandomProgram, std::string> shrink(Checker& checker, RandomProgram p, std::string why,
                                             std::uint64_t seed, std::size_t budget) {
  bool progress = true;
  while (progress && budget > 0) {
    progress = false;
    for (Component& candidate : simplifications(p.component)) {
      if (budget == 0) break;
      // Two draws of shapes and data per candidate.
      for (std::uint64_t attempt = 0; attempt < 2 && budget > 0; ++attempt) {
        std::map<std::size_t, std::size_t> extents;
        auto q = instantiate(candidate, seed * 7919 + budget * 31 + attempt, extents);
        if (!q) break;
        --budget;
        Outcome o = checker.check(*q, false);
        if (o.kind == Kind::Failed) {
          p = std::move(*q);
          why = o.message;
          progress = true;
          break;
        }
      }
      if (progress) break;
    }
  }
  // Smaller extents for the final component: each class in turn down to 0,
  // 1 or 2.
  std::map<std::size_t, std::size_t> extents;
  std::uint64_t extent_seed = seed * 104729;
  if (instantiate(p.component, extent_seed, extents)) {
    for (auto& [cls, extent] : extents) {
      for (std::size_t smaller : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
        if (smaller >= extent || budget == 0) continue;
        auto trial = extents;
        trial[cls] = smaller;
        auto q = instantiate(p.component, extent_seed, trial);
        if (!q) continue;
        --budget;
        Outcome o = checker.check(*q, false);
        if (o.kind == Kind::Failed) {
          extents = trial;
          p = std::move(*q);
          why = o.message;
          break;
        }
      }
    }
  }
  return {std::move(p), std::move(why)};
}

std::string data_text(const RandomProgram& p) {
  std::string out;
  for (std::size_t j = 0; j < p.data.size(); ++j) {
    if (p.data[j].size() > 64) {
      out += fmt::format("  input {}: {} values\n", j, p.data[j].size());
    } else {
      out += fmt::format("  input {}: [{}]\n", j, fmt::join(p.data[j], ", "));
    }
  }
  return out;
}

// ------------------------------------------------------------- the run

// Whether some expression of `c` is written without a schedule; the time
// the search took is added to `seconds`.
bool has_unscheduled(const Component& c, const compiler::schedule::AutoOptions& options,
                     std::vector<double>& seconds) {
  compiler::schedule::AutoReport report;
  (void)compiler::schedule::autoschedule(c, options, &report);
  if (report.free > 0) seconds.push_back(report.seconds);
  return report.free > 0;
}

// Checks `count` random programs from seed `first` on `device`; with
// `automatic`, only those with an unscheduled expression, compiled with
// automatic schedules; with `tier`, in that code tier.
void run_differential(Device device, std::size_t count, std::size_t asan_every,
                      bool automatic = false, const QOptions* tier = nullptr) {
  const std::size_t first = env_number("QUARN_DIFF_SEED", 0);
  const bool verbose = env_number("QUARN_DIFF_VERBOSE", 0) != 0;
  const std::size_t shrink_budget = env_number("QUARN_DIFF_SHRINK", 60);
  const quarn_test::RandomProgramOptions options{};
  Checker checker;
  checker.device = device;
  checker.automatic = automatic;
  checker.options = tier;
  ASSERT_FALSE(checker.scratch.dir().empty());

  std::map<std::string, std::size_t> rejections;
  std::map<std::string, std::size_t> by_family;
  std::size_t passed = 0;
  std::size_t sanitized = 0;
  std::vector<std::string> failures;
  std::vector<double> search_seconds;  // of the automatic scheduler, per program
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t seed = first; seed < first + count; ++seed) {
    std::mt19937_64 rng(seed);
    RandomProgram p = quarn_test::random_program(rng, options);
    if (automatic && !has_unscheduled(p.component, checker.search_options(), search_seconds))
      continue;
    const bool with_sanitizers = asan_every != 0 && seed % asan_every == 0;
    Outcome o = checker.check(p, with_sanitizers);
    if (o.kind != Kind::Rejected && with_sanitizers) ++sanitized;
    if (verbose) {
      std::printf("seed %zu [%s] %s\n  shapes %s\n  -> %s\n", seed,
                  quarn_test::family_name(p.family),
                  quarn_test::component_source(p.component).c_str(), shapes_text(p.shapes).c_str(),
                  o.kind == Kind::Pass ? "pass" : o.message.c_str());
    }
    if ((seed - first + 1) % 100 == 0) {
      std::printf("  ... %zu programs, %zu failed\n", seed - first + 1, failures.size());
      std::fflush(stdout);
    }
    switch (o.kind) {
      case Kind::Pass:
        ++passed;
        ++by_family[quarn_test::family_name(p.family)];
        break;
      case Kind::Rejected:
        ++rejections[message_class(o.message)];
        break;
      case Kind::Failed: {
        // Every failing program is also built with sanitizers, then shrunk.
        std::string extra;
        if (!with_sanitizers && device == Cpu && sanitizer_available(checker.scratch)) {
          auto want = quarn_test::evaluate_component(p.component, reference_inputs(p));
          if (auto m = check_with_sanitizers(p.component, p, *want, checker.scratch, tier)) {
            extra = "\n  sanitizer build: " + *m;
          } else {
            extra = "\n  sanitizer build: clean";
          }
        }
        auto [small, why] =
            shrink(checker, p, o.message, seed, failures.size() < 10 ? shrink_budget : 0);
        failures.push_back(fmt::format(
            "seed {} [{}]: {}{}\n  program: {}\n  shapes: {}\n  reduced: {}\n  shapes: {}\n  "
            "failure: {}\n{}",
            seed, quarn_test::family_name(p.family), o.message, extra,
            quarn_test::component_source(p.component), shapes_text(p.shapes),
            quarn_test::component_source(small.component), shapes_text(small.shapes), why,
            data_text(small)));
        std::printf("FAILED %s\n", failures.back().c_str());
        std::fflush(stdout);
        break;
      }
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::size_t rejected_total = 0;
  for (const auto& [m, n] : rejections) rejected_total += n;
  const std::string run_name =
      device == Cuda ? "emulated gpu"
      : automatic && tier != nullptr
          ? fmt::format("cpu, automatic schedules, fast tier, {} thread(s)", tier->threads)
      : automatic       ? "cpu, automatic schedules"
      : tier == nullptr ? "cpu"
                        : fmt::format("cpu, fast tier, {} thread(s)", tier->threads);
  std::printf(
      "differential run (%s): seeds %zu..%zu, %zu programs, %zu passed, %zu rejected "
      "(%.1f%%), %zu failed, %zu built with sanitizers, %.1f s\n",
      run_name.c_str(), first, first + count - 1, count, passed, rejected_total,
      count == 0 ? 0.0 : 100.0 * static_cast<double>(rejected_total) / static_cast<double>(count),
      failures.size(), sanitized, seconds);
  if (!search_seconds.empty()) {
    std::sort(search_seconds.begin(), search_seconds.end());
    std::printf("  automatic schedule search: median %.2f ms, max %.2f ms\n",
                1e3 * search_seconds[search_seconds.size() / 2], 1e3 * search_seconds.back());
  }
  for (const auto& [family, n] : by_family) std::printf("  passed, %s: %zu\n", family.c_str(), n);
  for (const auto& [m, n] : rejections) std::printf("  rejected %zu: %s\n", n, m.c_str());
  // A random program's mistakes are reported as the user's, in their terms.
  for (const auto& [m, n] : rejections) {
    if (quarn_test::speaks_internally(m) && !quarn_test::has_fixed_text(m))
      ADD_FAILURE() << "refused in the compiler's terms: " << m;
  }
  for (const auto& [m, n] : checker.input_checks) {
    std::printf("  inconsistent input, %s: %zu\n", m.c_str(), n);
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

TEST(Differential, RandomProgramsMatchTheReferenceEvaluator) {
  run_differential(Cpu, env_number("QUARN_DIFF_COUNT", kCiCount),
                   env_number("QUARN_DIFF_ASAN_EVERY", kCiAsanEvery));
}

// The programs with unscheduled expressions, compiled with the schedules
// the automatic scheduler chooses: the same values as the reference.
TEST(Differential, UnscheduledRandomProgramsWithAutomaticSchedulesMatchTheReferenceEvaluator) {
  run_differential(Cpu, env_number("QUARN_DIFF_AUTO_COUNT", kCiAutoCount),
                   env_number("QUARN_DIFF_ASAN_EVERY", kCiAsanEvery), true);
}

// The same programs in the fast tier: reassociated reductions and inline
// exp and log stay within the same bound. On two threads every kernel that
// can be threaded is, however little work it has, so the threaded loops run
// on these small inputs.
TEST(Differential, RandomProgramsInTheFastTierMatchTheReferenceEvaluator) {
  const QOptions one{sizeof(QOptions), Q_LEVEL_FAST, 1, Q_SCHEDULE_AS_WRITTEN, nullptr};
  run_differential(Cpu, env_number("QUARN_DIFF_FAST_COUNT", kCiFastCount),
                   env_number("QUARN_DIFF_ASAN_EVERY", kCiFastAsanEvery), false, &one);
}

TEST(Differential, RandomProgramsInTheFastTierOnTwoThreadsMatchTheReferenceEvaluator) {
  ASSERT_EQ(::setenv("QUARN_FAST_MIN_WORK", "0", 1), 0);
  const QOptions two{sizeof(QOptions), Q_LEVEL_FAST, 2, Q_SCHEDULE_AS_WRITTEN, nullptr};
  run_differential(Cpu, env_number("QUARN_DIFF_FAST_COUNT", kCiFastCount),
                   env_number("QUARN_DIFF_ASAN_EVERY", kCiFastAsanEvery), false, &two);
  ::unsetenv("QUARN_FAST_MIN_WORK");
}

// The same programs through the CUDA path, with the kernels built for the
// host against the emulation of the CUDA runtime and run one thread after
// another (tests/support/cuda_emulation): their indexing, guards and
// arithmetic must give the reference values as the C text's do.
// The unscheduled programs with the schedules chosen for the fast tier on two
// threads, where recomputing is cheaper and more is fused.
TEST(Differential, UnscheduledRandomProgramsWithFastTierAutomaticSchedulesMatchTheReference) {
  ASSERT_EQ(::setenv("QUARN_FAST_MIN_WORK", "0", 1), 0);
  const QOptions two{sizeof(QOptions), Q_LEVEL_FAST, 2, Q_SCHEDULE_AS_WRITTEN, nullptr};
  run_differential(Cpu, env_number("QUARN_DIFF_AUTO_COUNT", kCiFastCount),
                   env_number("QUARN_DIFF_ASAN_EVERY", kCiFastAsanEvery), true, &two);
  ::unsetenv("QUARN_FAST_MIN_WORK");
}

TEST(Differential, RandomProgramsOnTheEmulatedGpuMatchTheReferenceEvaluator) {
  ASSERT_EQ(::setenv("QUARN_NVCC", QUARN_SOURCE_DIR "/tests/support/cuda_emulation/nvcc", 1), 0);
  run_differential(Cuda, env_number("QUARN_DIFF_GPU_COUNT", kCiGpuCount), 0);
}

}  // namespace
