// The quarn benchmark harness: times quarn's generated code through the
// public C interface against hand-written C of the same loop nests (built at
// run time with quarn's own cc command) and against numpy (timed by
// bench/numpy_bench.py beforehand, read from a file), measures the machine's
// streaming bandwidth and multiply-add rate in the same run, and prints one
// table. bench/run is the one command that builds and runs all of it.
//
//   quarn_bench --baselines bench/baselines.c [--numpy FILE | --numpy-script bench/numpy_bench.py]
//               [--reps N] [--quick] [--only W5]
//   quarn_bench --code NAME       print the C quarn generates for one variant
//
// Every time is the median of at least 7 repetitions after one warm-up run,
// with the minimum and maximum beside it. The variants of a workload (quarn
// in each tier and the C baselines) are timed interleaved, one repetition of
// each per round, and the ratios between them are medians of per-round
// ratios, so drift of the machine over minutes cancels out of them.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "backends/c/render.h"
#include "component/build.h"
#include "front/parser.h"
#include "ir/component.h"
#include "pipeline.h"
#include "quarn.h"

extern char** environ;

namespace {

// ------------------------------------------------------------- timing

struct Stats {
  double median = 0, min = 0, max = 0;  // seconds
  // The per-run times in the order they were taken, and the interleaved run
  // that took them: two measurements of the same run (group > 0) were taken
  // in the same rounds, so their round-by-round ratios are paired.
  std::vector<double> rounds = {};
  int group = 0;
};

Stats stats_of(std::vector<double> rounds, int group = 0) {
  std::vector<double> sorted = rounds;
  std::sort(sorted.begin(), sorted.end());
  return {sorted[sorted.size() / 2], sorted.front(), sorted.back(), std::move(rounds), group};
}

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One warm-up call, then `reps` timed calls of `fn`, each running `batch`
// times, in one block; the statistics are per single run. For the machine
// and the compiler's own costs, which have no counterpart to pair with.
Stats measure(int reps, const std::function<void()>& fn, int batch = 1) {
  fn();
  std::vector<double> times;
  for (int r = 0; r < reps; ++r) {
    const double start = now();
    for (int b = 0; b < batch; ++b) fn();
    times.push_back((now() - start) / batch);
  }
  return stats_of(std::move(times));
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "quarn_bench: %s\n", message.c_str());
  std::exit(1);
}

// ----------------------------------------------------------- programs

// One expression of a program: its text, and whether an identity runs
// beside it (fanout), passing its input on next to its result.
struct Step {
  const char* text;
  bool beside_identity = false;
};
using Recipe = std::vector<Step>;

QComponent* build_public(const Recipe& recipe) {
  QComponent* c = nullptr;
  for (const Step& step : recipe) {
    QComponent* next = q_parse(step.text);
    if (next == nullptr) die(std::string(step.text) + ": " + q_error());
    if (step.beside_identity) {
      QComponent* id = q_identity();
      QComponent* both = q_fanout(id, next);
      q_component_free(id);
      q_component_free(next);
      next = both;
    }
    if (c == nullptr) {
      c = next;
      continue;
    }
    QComponent* chained = q_chain(c, next);
    q_component_free(c);
    q_component_free(next);
    c = chained;
  }
  return c;
}

using compiler::ir::component::Component;

Component build_internal(const Recipe& recipe) {
  std::optional<Component> c;
  for (const Step& step : recipe) {
    auto parsed = compiler::front::parser::parse_component(step.text);
    if (!parsed) die(std::string(step.text) + ": parse failed");
    Component next = std::move(*parsed);
    if (step.beside_identity) {
      next = compiler::component::build::fanout(Component(compiler::ir::component::Identity{}),
                                                std::move(next));
    }
    c = c ? compiler::component::build::chain(std::move(*c), std::move(next)) : std::move(next);
  }
  return std::move(*c);
}

struct Program {
  QProgram* program = nullptr;
  std::string error;
};

// Both take over `c` and release it; null options: the exact tier. With
// `automatic`, the compiler chooses the schedules of unscheduled expressions
// (Q_SCHEDULE_AUTO) in that tier.
Program compile(QComponent* c, const QOptions* options = nullptr, bool automatic = false) {
  Program p;
  QOptions chosen{};
  if (options != nullptr) chosen = *options;
  chosen.size = sizeof chosen;
  chosen.schedule = automatic ? Q_SCHEDULE_AUTO : Q_SCHEDULE_AS_WRITTEN;
  p.program = q_compile_with(c, Cpu, &chosen);
  if (p.program == nullptr) p.error = q_error();
  q_component_free(c);
  return p;
}

// The C text `compile` would build from `c`, which it takes over.
std::optional<std::string> code_of(QComponent* c, const QOptions* options = nullptr,
                                   bool automatic = false) {
  QOptions chosen{};
  if (options != nullptr) chosen = *options;
  chosen.size = sizeof chosen;
  chosen.schedule = automatic ? Q_SCHEDULE_AUTO : Q_SCHEDULE_AS_WRITTEN;
  char* code = q_code_with(c, Cpu, &chosen);
  q_component_free(c);
  if (code == nullptr) return std::nullopt;
  std::string text = code;
  q_string_free(code);
  return text;
}

// --------------------------------------------------------- cc and dlopen

// quarn's own cc command, with `extra` flags before the source.
int run_cc(const std::string& source, const std::string& library,
           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"cc", "-O3", "-shared", "-fPIC"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {source, "-o", library, "-lm"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "cc", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string temp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? t : "/tmp";
}

std::string temp_stem() {
  return temp_dir() + "/quarn_bench_" + std::to_string(::getpid());
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) die("cannot write " + path);
}

void* open_library(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) die(dlerror());
  return handle;
}

template <class F>
F symbol(void* handle, const char* name) {
  void* s = dlsym(handle, name);
  if (s == nullptr) die(std::string("missing symbol ") + name);
  return reinterpret_cast<F>(s);
}

// ------------------------------------------------------------ baselines

struct Baselines {
  void (*triad)(float*, const float*, const float*, float, size_t);
  void (*madd)(float*, size_t, size_t, float, float);
  void (*w1_mul)(const float*, const float*, float*, size_t, size_t);
  void (*w8_mul_add)(const float*, const float*, const float*, const float*, float*, size_t,
                     size_t);
  void (*w2_rows)(const float*, float*, size_t, size_t);
  void (*w2_rows_lanes)(const float*, float*, size_t, size_t, size_t);
  void (*w3_cols_ji)(const float*, float*, size_t, size_t);
  void (*w3_cols_ij)(const float*, float*, size_t, size_t);
  void (*w4_outer)(const float*, const float*, float*, size_t, size_t, size_t);
  void (*w5_matmul_ikj)(const float*, const float*, float*, size_t, size_t, size_t);
  void (*w5_matmul_ijk)(const float*, const float*, float*, size_t, size_t, size_t);
  void (*w6_softmax_separate)(const float*, float*, size_t, size_t);
  void (*w6_softmax_rows)(const float*, float*, size_t, size_t);
  void (*w6_softmax_fused)(const float*, float*, size_t, size_t);
  void (*w6_softmax_online)(const float*, float*, size_t, size_t);
  void (*w7_product_rows)(const float*, const float*, float*, size_t, size_t);
};

Baselines load_baselines(const std::string& source, const std::vector<std::string>& extra = {}) {
  const std::string library = temp_stem() + "_baselines" + std::to_string(extra.size()) + ".so";
  if (run_cc(source, library, extra) != 0) die("cc failed on " + source);
  void* h = open_library(library);
  ::unlink(library.c_str());
  Baselines b{};
#define Q_BENCH_SYMBOL(name) b.name = symbol<decltype(b.name)>(h, #name)
  b.triad = symbol<decltype(b.triad)>(h, "bench_triad");
  b.madd = symbol<decltype(b.madd)>(h, "bench_madd");
  Q_BENCH_SYMBOL(w1_mul);
  Q_BENCH_SYMBOL(w8_mul_add);
  Q_BENCH_SYMBOL(w2_rows);
  Q_BENCH_SYMBOL(w2_rows_lanes);
  Q_BENCH_SYMBOL(w3_cols_ji);
  Q_BENCH_SYMBOL(w3_cols_ij);
  Q_BENCH_SYMBOL(w4_outer);
  Q_BENCH_SYMBOL(w5_matmul_ikj);
  Q_BENCH_SYMBOL(w5_matmul_ijk);
  Q_BENCH_SYMBOL(w6_softmax_separate);
  Q_BENCH_SYMBOL(w6_softmax_rows);
  Q_BENCH_SYMBOL(w6_softmax_fused);
  Q_BENCH_SYMBOL(w6_softmax_online);
  Q_BENCH_SYMBOL(w7_product_rows);
#undef Q_BENCH_SYMBOL
  return b;
}

// ---------------------------------------------------------------- data

// A reproducible float sequence in [lo, hi).
std::vector<float> random_floats(size_t n, std::uint32_t seed, float lo = 0, float hi = 1) {
  std::vector<float> v(n);
  std::uint32_t s = seed * 2654435761u + 1;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = lo + (hi - lo) * static_cast<float>(s >> 8) / 16777216.0f;
  }
  return v;
}

// The largest element-wise difference relative to the largest magnitude.
double relative_error(const std::vector<float>& got, const std::vector<float>& want) {
  double diff = 0, scale = 1e-30;
  for (size_t k = 0; k < want.size(); ++k) {
    diff = std::max(diff, static_cast<double>(std::fabs(got[k] - want[k])));
    scale = std::max(scale, static_cast<double>(std::fabs(want[k])));
  }
  return diff / scale;
}

// ---------------------------------------------------------------- table

enum class Peak { Bandwidth, Flops, None };

struct Row {
  std::string name;
  std::string what;
  std::optional<Stats> quarn;
  std::optional<Stats> c;
  std::optional<Stats> numpy;
  Peak peak = Peak::None;
  double work = 0;  // bytes moved or floating-point operations, per run
  std::string note;
  // The fast tier on one and two threads, the C built with
  // -march=native -ffast-math, and the largest relative error against
  // float64 of the exact tier, the fast tier and numpy (where measured).
  std::optional<Stats> fast1 = std::nullopt, fast2 = std::nullopt, c_fast = std::nullopt;
  std::optional<double> err_exact = std::nullopt, err_fast = std::nullopt, err_numpy = std::nullopt;
  // The generated C of the exact tier and of the fast tier on one and two
  // threads (empty where it does not compile): "auto" rows name the hand
  // schedule whose text they repeat.
  std::array<std::string, 3> code = {};
};

// Functions timed in rounds. Each gets one warm-up call when added; then
// every round runs each function once (`batch` times). A slow stretch of the
// machine (other tenants, memory bandwidth that swings twofold within a
// minute) then falls on all of them alike instead of on whichever was being
// measured in a block at the time, and the ratio of two functions taken
// within each round is paired: its median over the rounds is steady where
// the ratio of medians taken minutes apart is not. The order is shuffled
// anew each round (from a fixed seed) so that no function always follows
// the same neighbour and inherits its cache contents or the wake-up of its
// second thread.
class Rounds {
 public:
  explicit Rounds(int batch = 1) : batch_(batch) {}

  // Times `fn` into `column` of rows[row]. A key added before shares that
  // function's times: a C baseline beside several variants runs once a round.
  void add(size_t row, std::optional<Stats> Row::*column, const std::string& key,
           const std::function<void()>& fn) {
    const auto seen = std::find(keys_.begin(), keys_.end(), key);
    if (seen != keys_.end()) {
      targets_.push_back({row, column, static_cast<size_t>(seen - keys_.begin())});
      return;
    }
    fn();
    keys_.push_back(key);
    fns_.push_back(fn);
    targets_.push_back({row, column, fns_.size() - 1});
  }

  void run(int reps, std::vector<Row>& rows) {
    static int groups = 0;
    const int group = ++groups;
    const size_t count = fns_.size();
    std::vector<std::vector<double>> times(count);
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    std::mt19937 shuffler(20261213);
    for (int r = 0; r < reps; ++r) {
      std::shuffle(order.begin(), order.end(), shuffler);
      for (const size_t f : order) {
        const double start = now();
        for (int b = 0; b < batch_; ++b) fns_[f]();
        times[f].push_back((now() - start) / batch_);
      }
    }
    for (const Target& t : targets_) rows[t.row].*t.column = stats_of(times[t.fn], group);
  }

 private:
  struct Target {
    size_t row;
    std::optional<Stats> Row::*column;
    size_t fn;
  };
  int batch_;
  std::vector<std::string> keys_;
  std::vector<std::function<void()>> fns_;
  std::vector<Target> targets_;
};

std::string time_text(double s) {
  char buf[32];
  if (s >= 1) {
    std::snprintf(buf, sizeof buf, "%.3g s", s);
  } else if (s >= 1e-3) {
    std::snprintf(buf, sizeof buf, "%.3g ms", s * 1e3);
  } else if (s >= 1e-6) {
    std::snprintf(buf, sizeof buf, "%.3g us", s * 1e6);
  } else {
    std::snprintf(buf, sizeof buf, "%.3g ns", s * 1e9);
  }
  return buf;
}

std::string stats_text(const std::optional<Stats>& s) {
  if (!s) return "-";
  return time_text(s->median) + " [" + time_text(s->min) + ", " + time_text(s->max) + "]";
}

bool paired(const Stats& a, const Stats& b) {
  return a.group != 0 && a.group == b.group && a.rounds.size() == b.rounds.size();
}

// a over b round by round, sorted; empty unless the two are paired.
std::vector<double> round_ratios(const Stats& a, const Stats& b) {
  std::vector<double> r;
  if (!paired(a, b)) return r;
  for (size_t k = 0; k < a.rounds.size(); ++k) {
    if (b.rounds[k] > 0) r.push_back(a.rounds[k] / b.rounds[k]);
  }
  std::sort(r.begin(), r.end());
  return r;
}

// a over b: the median of the round-by-round ratios when the two were timed
// in the same rounds, else (numpy, timed in its own process) the ratio of
// the medians.
std::optional<double> ratio(const std::optional<Stats>& a, const std::optional<Stats>& b) {
  if (!a || !b || b->median <= 0) return std::nullopt;
  const std::vector<double> r = round_ratios(*a, *b);
  if (!r.empty()) return r[r.size() / 2];
  return a->median / b->median;
}

std::string ratio_text(const std::optional<Stats>& a, const std::optional<Stats>& b) {
  const auto r = ratio(a, b);
  if (!r) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", *r);
  return buf;
}

// The smallest and the largest round-by-round ratio of a paired ratio.
std::string ratio_range_text(const std::optional<Stats>& a, const std::optional<Stats>& b) {
  if (!a || !b) return "-";
  const std::vector<double> r = round_ratios(*a, *b);
  if (r.empty()) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f-%.2f", r.front(), r.back());
  return buf;
}

// ------------------------------------------------------------- the run

struct Options {
  std::string baselines;
  std::string numpy;
  std::string numpy_script;  // run before and after the rest, in place of `numpy`
  int reps = 7;
  bool quick = false;
  std::string only;  // run only the workloads whose name starts with this
};

// The number of partial sums per row in W2v.
constexpr size_t kLanes = 64;

std::map<std::string, Stats> read_numpy(const std::string& path) {
  std::map<std::string, Stats> out;
  if (path.empty()) return out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    Stats s;
    if (fields >> name >> s.median >> s.min >> s.max) out[name] = s;
  }
  return out;
}

// The numpy baselines run by the harness itself (--numpy-script): they run
// in their own process, so they cannot be interleaved with the rounds; they
// run once before and once after the rest instead, and each row takes the
// run with the lower median. A slow minute then has to hit both runs to
// slow numpy down, and the conservative choice goes against quarn: its
// ratios over numpy can come out high, not low. `apart` records the largest
// disagreement of the two runs, a measure of the drift over the whole run.
struct Numpy {
  std::map<std::string, Stats> times;
  double apart = 0;
  std::string apart_row;
  bool twice = false;
};

std::map<std::string, Stats> run_numpy(const Options& opt) {
  const std::string path = temp_stem() + "_numpy.txt";
  std::vector<std::string> args = {"/usr/bin/python3", opt.numpy_script, "--reps",
                                   std::to_string(opt.reps)};
  if (opt.quick) args.push_back("--quick");
  if (!opt.only.empty()) args.insert(args.end(), {"--only", opt.only});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // One thread, as the rest of the table (the harness itself uses no BLAS).
  ::setenv("OPENBLAS_NUM_THREADS", "1", 1);
  ::setenv("OMP_NUM_THREADS", "1", 1);
  pid_t pid = 0;
  int status = 0;
  const bool ran = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                   waitpid(pid, &status, 0) >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!ran) die(opt.numpy_script + " failed");
  auto times = read_numpy(path);
  ::unlink(path.c_str());
  return times;
}

// Per row the run with the lower median of `before` and `after`.
Numpy better_numpy(const std::map<std::string, Stats>& before,
                   const std::map<std::string, Stats>& after) {
  Numpy n{before, 0, "", true};
  for (const auto& [key, late] : after) {
    auto it = n.times.find(key);
    if (it == n.times.end() || key.starts_with("err_")) continue;
    const double low = std::min(it->second.median, late.median);
    const double high = std::max(it->second.median, late.median);
    if (low > 0 && high / low - 1 > n.apart) {
      n.apart = high / low - 1;
      n.apart_row = key;
    }
    if (late.median < it->second.median) it->second = late;
  }
  return n;
}

// The numpy row a table row compares with: W8's two q_exec rows have their
// own, every other row the one of its workload.
std::string numpy_key(const std::string& row) {
  return row.starts_with("W8") ? row : row.substr(0, 2);
}

struct Sizes {
  size_t n;        // W1-W3, W6, W7: n x n
  size_t outer_j;  // W4: 64 x outer_j x outer_j
  size_t mm;       // W5: mm x mm x mm
};

// The variants, by name, for --code and for the run.
const std::vector<std::pair<std::string, Recipe>>& recipes() {
  static const std::vector<std::pair<std::string, Recipe>> all = {
      {"W1", {{"ij * ij ~ ij"}}},
      {"W2", {{"ij ~ i"}}},
      {"W2s", {{"ij ~ i | j:8 | i j j'"}}},
      {"W2v", {{"ijk ~ ik | | i j k"}, {"ik ~ i | | i 0 k"}}},
      {"W3ji", {{"ij ~ j"}}},
      {"W3ij", {{"ij ~ j | | i j"}}},
      {"W4", {{"ij * ik ~ ijk"}}},
      {"W5ikj", {{"ij * jk ~ ijk | | i k j"}, {"ijk ~ ik | | i k j 0"}}},
      {"W5ijk", {{"ij * jk ~ ijk | | i j k"}, {"ijk ~ ik | | i j k 0"}}},
      // An 8 x 32 tile of the output per step of the sum: the fast tier keeps
      // it in vector registers.
      {"W5tile",
       {{"ij * jk ~ ijk | i:8, k:32 | i k j i' k'"}, {"ijk ~ ik | i:8, k:32 | i k j i' k' 0"}}},
      {"W6sep",
       {{">ik ~ i", true}, {"ik - i ~ ik"}, {"^ik ~ ik"}, {"ik ~ i", true}, {"ik / i ~ ik"}}},
      {"W6rows",
       {{">ik ~ i", true},
        {"ik - i ~ ik | | i 1 k"},
        {"^ik ~ ik | | i k 0"},
        {"ik ~ i", true},
        {"ik / i ~ ik | | i 1 k"}}},
      {"W6fused",
       {{">ik ~ i", true},
        {"ik - i ~ ik | | i 1 k"},
        {"^ik ~ ik | | i k 0"},
        {"ik ~ i | | i k 0", true},
        {"ik / i ~ ik | | i 1 k 0"}}},
      {"W7", {{"ij * ij ~ ij"}, {"ij ~ i | | i j 0"}}},
      // Each workload written without any schedule, compiled with the
      // schedules the compiler chooses (the names ending in "auto").
      {"W1auto", {{"ij * ij ~ ij"}}},
      {"W2auto", {{"ij ~ i"}}},
      {"W3auto", {{"ij ~ j"}}},
      {"W4auto", {{"ij * ik ~ ijk"}}},
      {"W5auto", {{"ij * jk ~ ijk"}, {"ijk ~ ik"}}},
      {"W6auto",
       {{">ik ~ i", true}, {"ik - i ~ ik"}, {"^ik ~ ik"}, {"ik ~ i", true}, {"ik / i ~ ik"}}},
      {"W7auto", {{"ij * ij ~ ij"}, {"ij ~ i"}}},
  };
  return all;
}

const Recipe& recipe(const std::string& name) {
  for (const auto& [n, r] : recipes()) {
    if (n == name) return r;
  }
  die("no variant " + name);
}

QComponent* take_chain(QComponent* left, QComponent* right) {
  QComponent* c = q_chain(left, right);
  q_component_free(left);
  q_component_free(right);
  return c;
}

QComponent* take_fanout(QComponent* left, QComponent* right) {
  QComponent* c = q_fanout(left, right);
  q_component_free(left);
  q_component_free(right);
  return c;
}

QComponent* take_pair(QComponent* left, QComponent* right) {
  QComponent* c = q_pair(left, right);
  q_component_free(left);
  q_component_free(right);
  return c;
}

QComponent* parse(const char* text) {
  QComponent* c = q_parse(text);
  if (c == nullptr) die(std::string(text) + ": " + q_error());
  return c;
}

// Softmax with an online denominator. Values corrected online may only feed
// the sum that corrects them, so the exponentials the division reads come
// from a second copy of the chain with the row maximum computed first:
//   x -> [x, max x, s]  with s = sum exp(x - running max), corrected online
//     -> [exp(x - max x), s] -> exp(x - max x) / s
// The division computes s once per row (its own loop over k, one pass with
// the running maximum) and the exponentials inside its loop over k.
constexpr const char* kOnlineSoftmaxText =
    "(identity, >ik ~ i) fanned out with the online sum "
    "[(identity, >ik ~ i) -> ik - i ~ ik | | i k 1 -> ^ik ~ ik | | i k 0 -> ik ~ i | | i k 0]  "
    "->  (ik - i ~ ik | | i 1 k, identity)  ->  (^ik ~ ik | | i k 0, identity)  ->  "
    "ik / i ~ ik | | i 1 k 0";

QComponent* online_softmax_component() {
  QComponent* sum = take_chain(take_chain(take_chain(take_fanout(q_identity(), parse(">ik ~ i")),
                                                     parse("ik - i ~ ik | | i k 1")),
                                          parse("^ik ~ ik | | i k 0")),
                               parse("ik ~ i | | i k 0"));
  QComponent* spread = take_fanout(take_fanout(q_identity(), parse(">ik ~ i")), sum);
  QComponent* shifted = take_chain(spread, take_pair(parse("ik - i ~ ik | | i 1 k"), q_identity()));
  QComponent* exps = take_chain(shifted, take_pair(parse("^ik ~ ik | | i k 0"), q_identity()));
  return take_chain(exps, parse("ik / i ~ ik | | i 1 k 0"));
}

QComponent* build_variant(const std::string& name) {
  if (name == "W6online") return online_softmax_component();
  return build_public(recipe(name));
}

// a * b + c * d over four inputs: two products side by side, then a sum.
QComponent* four_input_component() {
  QComponent* left = q_parse("ij * ij ~ ij");
  QComponent* right = q_parse("ij * ij ~ ij");
  QComponent* both = q_pair(left, right);
  QComponent* sum = q_parse("ij + ij ~ ij");
  QComponent* all = q_chain(both, sum);
  q_component_free(left);
  q_component_free(right);
  q_component_free(both);
  q_component_free(sum);
  return all;
}

// A quarn variant compiled, run once and checked against `want`, ready to
// be timed through q_exec_into on preallocated outputs.
struct Prepared {
  std::function<void()> run;  // empty when the variant does not compile
  std::string note;
  std::optional<double> error = std::nullopt;  // against `exact`, when given
};

// The value at element e computed in double precision.
using Exact = std::function<double(size_t)>;

// The largest relative error of `got` against `exact`.
double error_against(const std::vector<float>& got, const Exact& exact) {
  double worst = 0;
  for (size_t e = 0; e < got.size(); ++e) {
    const double want = exact(e);
    worst = std::max(worst, std::fabs(double(got[e]) - want) / std::max(std::fabs(want), 1e-30));
  }
  return worst;
}

// `inputs` must outlive the returned function; `out` is written by it.
Prepared prepare_quarn(const std::string& name, const std::vector<Tensor>& inputs,
                       std::vector<float>& out, const std::vector<size_t>& out_shape,
                       const std::vector<float>& want, const QOptions* options = nullptr,
                       const Exact* exact = nullptr) {
  Program p = compile(build_variant(name), options, name.ends_with("auto"));
  if (p.program == nullptr) return {{}, "does not compile: " + p.error};
  const std::shared_ptr<QProgram> program(p.program, q_program_free);
  Prepared prepared;
  prepared.run = [program, &inputs, data = out.data(), shape = out_shape] {
    TensorMut o{data, shape.data(), shape.size()};
    if (q_exec_into(program.get(), inputs.data(), inputs.size(), &o, 1) != 0) die(q_error());
  };
  std::fill(out.begin(), out.end(), 0.0f);
  prepared.run();
  if (exact != nullptr) prepared.error = error_against(out, *exact);
  const double err = relative_error(out, want);
  if (!(err <= 1e-3)) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "WRONG RESULT (relative error %.3g)", err);
    prepared.note = buf;
  }
  return prepared;
}

// Calls exec of a generated shared object directly: the kernel time that
// q_exec's per-call overhead is measured against.
using ExecFn = void (*)(const Tensor*, TensorMut*);

void w8_exec_rows(const Options& opt, const std::string& label, const std::string& key,
                  const std::function<QComponent*()>& make, size_t input_count,
                  std::optional<Stats> numpy, std::vector<Row>& rows) {
  const size_t n = 64;
  const std::vector<size_t> shape{n, n};
  std::vector<std::vector<float>> data;
  std::vector<Tensor> in;
  for (size_t k = 0; k < input_count; ++k) data.push_back(random_floats(n * n, 20 + k));
  for (auto& d : data) in.push_back({d.data(), shape.data(), 2});
  std::vector<float> out(n * n);
  TensorMut o{out.data(), shape.data(), 2};

  // The same C text, built and loaded by hand.
  const auto text = code_of(make());
  if (!text) die(q_error());
  const std::string stem = temp_stem() + "_exec";
  write_file(stem + ".c", *text);
  if (run_cc(stem + ".c", stem + ".so") != 0) die("cc failed on generated code");
  void* h = open_library(stem + ".so");
  ::unlink((stem + ".c").c_str());
  ::unlink((stem + ".so").c_str());
  const ExecFn exec = symbol<ExecFn>(h, "exec");

  Program p = compile(make());
  if (p.program == nullptr) die(p.error);
  // The argument checks and the generated shapes entry alone.
  std::vector<size_t> shape_out(2);
  size_t* shapes[1] = {shape_out.data()};
  const size_t first = rows.size();
  rows.push_back({key, "q_exec " + label, {}, {}, numpy, Peak::None, 0, ""});
  rows.push_back({key + "i", "q_exec_into " + label, {}, {}, std::nullopt, Peak::None, 0, ""});
  rows.push_back({key + "s", "  q_output_shapes alone (checks + shapes)", std::nullopt,
                  std::nullopt, std::nullopt, Peak::None, 0, ""});
  Rounds rounds(500);
  const auto direct = [&] { exec(in.data(), &o); };
  rounds.add(first, &Row::c, "direct", direct);
  rounds.add(first + 1, &Row::c, "direct", direct);
  rounds.add(first, &Row::quarn, "q_exec", [&] {
    OutputTensors r = q_exec(p.program, in.data(), in.size());
    if (r.tensors == nullptr) die(q_error());
    q_outputs_free(r.tensors, r.count);
  });
  rounds.add(first + 1, &Row::quarn, "q_exec_into", [&] {
    if (q_exec_into(p.program, in.data(), in.size(), &o, 1) != 0) die(q_error());
  });
  rounds.add(first + 2, &Row::quarn, "q_output_shapes", [&] {
    if (q_output_shapes(p.program, in.data(), in.size(), shapes) != 0) die(q_error());
  });
  rounds.run(opt.reps, rows);
  q_program_free(p.program);
  dlclose(h);
}

// q_compile through the compile cache: `dir` as its cache_dir.
Program compile_cached(QComponent* c, const std::string& dir) {
  QOptions options{};
  options.size = sizeof options;
  options.cache_dir = dir.c_str();
  Program p;
  p.program = q_compile_with(c, Cpu, &options);
  if (p.program == nullptr) p.error = q_error();
  q_component_free(c);
  return p;
}

// The compile cache end to end (parse, compile, free): cold is a miss in
// an empty directory (cc, then the insert), warm a hit (no cc).
void w8_cache_rows(int reps, std::vector<Row>& rows) {
  const std::string root = temp_stem() + "_cache";
  int fresh = 0;
  const std::pair<const char*, const char*> programs[] = {{"W1", "ij * ij ~ ij"},
                                                          {"W6fused", "fused softmax"}};
  for (const auto& [name, label] : programs) {
    const Recipe& r = recipe(name);
    auto once = [&](const std::string& dir) {
      Program p = compile_cached(build_public(r), dir);
      if (p.program == nullptr) die(p.error);
      q_program_free(p.program);
    };
    const Stats cold = measure(reps, [&] { once(root + "/" + std::to_string(fresh++)); });
    const Stats warm = measure(
        reps, [&] { once(root + "/warm"); }, 20);
    const std::string suffix = name == std::string_view("W1") ? "" : "5";
    rows.push_back({"W8cold" + suffix, std::string("q_compile, cache miss, ") + label, cold,
                    std::nullopt, std::nullopt, Peak::None, 0, ""});
    rows.push_back({"W8warm" + suffix, std::string("q_compile, cache hit, ") + label, warm,
                    std::nullopt, std::nullopt, Peak::None, 0, ""});
  }
  std::error_code error;
  std::filesystem::remove_all(root, error);
}

// W8: where the time goes before and around the generated code.
void w8(const Options& opt, std::optional<Stats> numpy_two, std::optional<Stats> numpy_four,
        std::vector<Row>& rows) {
  const int reps = opt.reps;
  const Recipe& small = recipe("W1");
  const Recipe& large = recipe("W6fused");
  const Stats code_small = measure(
      reps, [&] { (void)code_of(build_public(small)); }, 20);
  rows.push_back({"W8code", "text to C: ij * ij ~ ij (q_parse, q_code)", code_small, std::nullopt,
                  std::nullopt, Peak::None, 0, ""});
  const Stats code_large = measure(
      reps, [&] { (void)code_of(build_public(large)); }, 5);
  rows.push_back({"W8code5", "text to C: fused softmax, 5 expressions", code_large, std::nullopt,
                  std::nullopt, Peak::None, 0, ""});

  // The same five-expression program, stage by stage, through the internals.
  const Stats parse = measure(
      reps, [&] { (void)build_internal(large); }, 20);
  const Component component = build_internal(large);
  auto module = compiler::pipeline::lower_component_to_module(component);
  if (!module) die("the fused softmax does not lower");
  const Stats lower = measure(
      reps, [&] { (void)compiler::pipeline::lower_component_to_module(component); }, 5);
  const Stats render = measure(
      reps, [&] { (void)compiler::backends::c::render(*module); }, 20);
  rows.push_back({"W8parse", "  of which parse + combine", parse, std::nullopt, std::nullopt,
                  Peak::None, 0, ""});
  rows.push_back({"W8lower", "  of which lower to the C module", lower, std::nullopt, std::nullopt,
                  Peak::None, 0, ""});
  rows.push_back({"W8render", "  of which render C text", render, std::nullopt, std::nullopt,
                  Peak::None, 0, ""});

  // cc and dlopen on the generated C of ij * ij ~ ij.
  const auto text = code_of(build_public(small));
  if (!text) die(q_error());
  const std::string stem = temp_stem() + "_cc";
  write_file(stem + ".c", *text);
  const Stats cc = measure(reps, [&] {
    if (run_cc(stem + ".c", stem + ".so") != 0) die("cc failed on generated code");
  });
  rows.push_back({"W8cc", "cc -O3 -shared -fPIC on ij * ij ~ ij", cc, std::nullopt, std::nullopt,
                  Peak::None, 0, ""});
  const Stats load = measure(
      reps,
      [&] {
        void* h = open_library(stem + ".so");
        for (const char* s : {"count", "ranks", "shapes", "exec"}) (void)symbol<void*>(h, s);
        dlclose(h);
      },
      20);
  rows.push_back({"W8dlopen", "dlopen + 4 dlsym + dlclose", load, std::nullopt, std::nullopt,
                  Peak::None, 0, ""});
  ::unlink((stem + ".c").c_str());
  ::unlink((stem + ".so").c_str());
  const Stats whole = measure(reps, [&] {
    Program p = compile(build_public(small));
    if (p.program == nullptr) die(p.error);
    q_program_free(p.program);
  });
  rows.push_back({"W8compile", "q_compile end to end, ij * ij ~ ij", whole, std::nullopt,
                  std::nullopt, Peak::None, 0, ""});
  w8_cache_rows(reps, rows);

  w8_exec_rows(
      opt, "64x64, 2 inputs, ij * ij ~ ij; C: its exec called directly", "W8two",
      [&] { return build_public(small); }, 2, numpy_two, rows);
  w8_exec_rows(opt, "64x64, 4 inputs, a*b + c*d; C: its exec called directly", "W8four",
               four_input_component, 4, numpy_four, rows);
}

// The row of a workload written without schedules and compiled with
// automatic ones, beside `hand` (whose C baseline it shares).
Row auto_row(const Row& hand, const std::string& text) {
  Row r = hand;
  r.name = hand.name.substr(0, 2) + "auto";
  r.what = text + ", automatic schedule";
  r.quarn.reset();
  r.note.clear();
  return r;
}

// Whether `h` is a hand-scheduled variant of the workload of "auto" row `a`
// (the rows whose names share its first two characters). W2v is not: it
// passes the data with another shape, so it is another program, not a
// schedule of `ij ~ i`.
bool hand_of(const Row& h, const Row& a) {
  return !h.name.ends_with("auto") && h.name.substr(0, 2) == a.name.substr(0, 2) && h.name != "W2v";
}

// One tier's note on "auto" row `a`: its time over the best hand-scheduled
// variant's (the one with the lowest median), paired round by round, and the
// hand variant whose generated text it repeats, if any. Timing identical text
// measures only noise, so where the repeated one is the best the note says so
// before the ratio.
std::string auto_note(const std::vector<Row>& rows, const Row& a, const char* label,
                      std::optional<Stats> Row::*column, size_t tier) {
  const Row* best = nullptr;
  const Row* same = nullptr;
  for (const Row& h : rows) {
    if (!hand_of(h, a) || !(h.*column)) continue;
    if (best == nullptr || (h.*column)->median < (best->*column)->median) best = &h;
    if (!a.code[tier].empty() && h.code[tier] == a.code[tier] &&
        (same == nullptr || (h.*column)->median < (same->*column)->median))
      same = &h;
  }
  if (best == nullptr) return "";
  const std::string timed = ratio_text(a.*column, best->*column);
  if (same == best) return std::string(label) + " same text as " + best->name + " (" + timed + ")";
  std::string note = std::string(label) + " " + timed + " (" + best->name + ")";
  if (same != nullptr) note += ", same text as " + same->name;
  return note;
}

// Notes on every "auto" row how it compares with the best hand schedule of
// the same workload in the exact tier and in the fast tier on one and two
// threads.
void note_auto_rows(std::vector<Row>& rows) {
  const std::tuple<const char*, std::optional<Stats> Row::*, size_t> tiers[] = {
      {"auto/best hand", &Row::quarn, 0}, {"fast1", &Row::fast1, 1}, {"fast2", &Row::fast2, 2}};
  for (Row& a : rows) {
    if (!a.name.ends_with("auto")) continue;
    for (const auto& [label, column, tier] : tiers) {
      if (!(a.*column)) continue;
      const std::string note = auto_note(rows, a, label, column, tier);
      if (note.empty()) continue;
      if (!a.note.empty()) a.note += "; ";
      a.note += note;
    }
  }
}

// The spread of the paired ratios (q/C, f1/Cfm, f1/f2): the (max - min) /
// median of their round-by-round values. Set against the noise of the
// measurements themselves, it shows how much of the drift the pairing took
// out.
void print_ratio_noise(const std::vector<Row>& rows) {
  std::vector<std::pair<double, std::string>> spreads;
  for (const Row& r : rows) {
    const std::tuple<const char*, const std::optional<Stats>*, const std::optional<Stats>*>
        pairs[] = {{"q/C", &r.quarn, &r.c},
                   {"f1/Cfm", &r.fast1, &r.c_fast},
                   {"f1/f2", &r.fast1, &r.fast2}};
    for (const auto& [label, a, b] : pairs) {
      if (!*a || !*b) continue;
      const std::vector<double> q = round_ratios(**a, **b);
      if (q.empty() || q[q.size() / 2] <= 0) continue;
      spreads.push_back({(q.back() - q.front()) / q[q.size() / 2], r.name + " " + label});
    }
  }
  if (spreads.empty()) return;
  std::sort(spreads.begin(), spreads.end());
  const auto quantile = [&](double q) {
    return 100 * spreads[static_cast<size_t>(q * static_cast<double>(spreads.size() - 1))].first;
  };
  std::printf(
      "paired ratios, (max - min) / median of the round-by-round ratios over %zu ratios: median "
      "%.0f%%, 90th percentile %.0f%%, widest %.0f%% (%s)\n",
      spreads.size(), quantile(0.5), quantile(0.9), 100 * spreads.back().first,
      spreads.back().second.c_str());
}

void print_table(const std::vector<Row>& rows, double bandwidth, double flops, const Numpy& numpy) {
  size_t width = 4;
  for (const Row& r : rows) width = std::max(width, r.what.size());
  const int w = static_cast<int>(width);
  std::printf(
      "\nratios: the variants of a workload are timed interleaved, one run each per round, and\n"
      "q/C, f1/Cfm, f1/f2, f1/ex and auto/best hand are the median of the round-by-round\n"
      "ratios (paired; \"rounds\" gives the smallest and largest); q/np and f1/np are not\n"
      "paired: numpy runs in its own process, so they are ratios of medians\n");
  if (numpy.twice) {
    std::printf(
        "numpy: timed before and after the rest, per row the lower median; the two runs\n"
        "differed by up to %.0f%% (%s)\n",
        100 * numpy.apart, numpy.apart_row.c_str());
  }
  std::printf("\n%-9s %-*s %-30s %-30s %-6s %-11s %-30s %-6s %s\n", "row", w, "what",
              "quarn median [min, max]", "C median [min, max]", "q/C", "q/C rounds",
              "numpy median [min, max]", "q/np", "of peak");
  for (const Row& r : rows) {
    std::string peak = "-";
    if (r.quarn && r.peak != Peak::None && r.work > 0) {
      const double rate = r.work / r.quarn->median;
      char buf[48];
      if (r.peak == Peak::Bandwidth) {
        std::snprintf(buf, sizeof buf, "%.0f%% bw", 100 * rate / bandwidth);
      } else {
        std::snprintf(buf, sizeof buf, "%.0f%% flop", 100 * rate / flops);
      }
      peak = buf;
    }
    std::printf("%-9s %-*s %-30s %-30s %-6s %-11s %-30s %-6s %s%s%s\n", r.name.c_str(), w,
                r.what.c_str(), stats_text(r.quarn).c_str(), stats_text(r.c).c_str(),
                ratio_text(r.quarn, r.c).c_str(), ratio_range_text(r.quarn, r.c).c_str(),
                stats_text(r.numpy).c_str(), ratio_text(r.quarn, r.numpy).c_str(), peak.c_str(),
                r.note.empty() ? "" : "  ", r.note.c_str());
  }
  // Noise: the spread (max - min) / median of every measurement.
  std::vector<std::pair<double, std::string>> spreads;
  for (const Row& r : rows) {
    const std::pair<const char*, const std::optional<Stats>*> columns[] = {
        {"quarn", &r.quarn}, {"C", &r.c}, {"numpy", &r.numpy}};
    for (const auto& [column, s] : columns) {
      if (*s && (*s)->median > 0) {
        spreads.push_back({((*s)->max - (*s)->min) / (*s)->median, r.name + " " + column});
      }
    }
  }
  if (spreads.empty()) return;
  std::sort(spreads.begin(), spreads.end());
  const auto quantile = [&](double q) {
    return 100 * spreads[static_cast<size_t>(q * static_cast<double>(spreads.size() - 1))].first;
  };
  std::printf(
      "\nnoise, (max - min) / median over %zu measurements: median %.0f%%, 90th percentile "
      "%.0f%%, widest %.0f%% (%s)\n",
      spreads.size(), quantile(0.5), quantile(0.9), 100 * spreads.back().first,
      spreads.back().second.c_str());
  print_ratio_noise(rows);
}

std::string error_text(const std::optional<double>& e) {
  if (!e) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2g", *e);
  return buf;
}

// The fast tier beside the C built with -march=native -ffast-math, and the
// accuracy of the sums and the softmax.
void print_fast_table(const std::vector<Row>& rows) {
  std::printf("\n%-9s %-24s %-24s %-24s %-7s %-7s %-7s %-7s %-9s %-9s %-9s %-11s %s\n", "row",
              "fast 1 thread", "fast 2 threads", "C -ffast-math", "f1/Cfm", "f1/f2", "f1/np",
              "f1/ex", "err exact", "err fast", "err numpy", "f1/Cfm rounds", "f1/f2 rounds");
  auto short_stats = [](const std::optional<Stats>& s) {
    if (!s) return std::string("-");
    return time_text(s->median) + " [" + time_text(s->min) + "]";
  };
  for (const Row& r : rows) {
    if (!r.fast1) continue;
    std::printf("%-9s %-24s %-24s %-24s %-7s %-7s %-7s %-7s %-9s %-9s %-9s %-13s %s\n",
                r.name.c_str(), short_stats(r.fast1).c_str(), short_stats(r.fast2).c_str(),
                short_stats(r.c_fast).c_str(), ratio_text(r.fast1, r.c_fast).c_str(),
                ratio_text(r.fast1, r.fast2).c_str(), ratio_text(r.fast1, r.numpy).c_str(),
                ratio_text(r.fast1, r.quarn).c_str(), error_text(r.err_exact).c_str(),
                error_text(r.err_fast).c_str(), error_text(r.err_numpy).c_str(),
                ratio_range_text(r.fast1, r.c_fast).c_str(),
                ratio_range_text(r.fast1, r.fast2).c_str());
  }
}

int run(const Options& opt) {
  const Baselines b = load_baselines(opt.baselines);
  const Baselines bf = load_baselines(opt.baselines, {"-march=native", "-ffast-math"});
  const auto numpy = opt.numpy_script.empty() ? read_numpy(opt.numpy) : run_numpy(opt);
  const int reps = opt.reps;
  const size_t scale = opt.quick ? 8 : 1;
  const Sizes sz{4096 / scale, 512 / scale, 512 / scale};
  std::vector<Row> rows;
  auto selected = [&](const char* workload) {
    return opt.only.empty() || std::string(workload).starts_with(opt.only) ||
           opt.only.starts_with(workload);
  };
  auto np = [&](const char* key) -> std::optional<Stats> {
    auto it = numpy.find(key);
    if (it == numpy.end()) return std::nullopt;
    return it->second;
  };

  // --- the machine: triad over 3 x 128 MiB, multiply-adds in L1.
  const size_t tn = (size_t{1} << 25) / (opt.quick ? 4 : 1);
  std::vector<float> ta(tn, 0.0f), tb = random_floats(tn, 11), tc = random_floats(tn, 12);
  const Stats triad = measure(reps, [&] { b.triad(ta.data(), tb.data(), tc.data(), 0.5f, tn); });
  const double bandwidth = 3.0 * 4.0 * static_cast<double>(tn) / triad.median;
  std::vector<float> mx = random_floats(2048, 13);
  const size_t mreps = 20000 / (opt.quick ? 4 : 1);
  const Stats madd = measure(reps, [&] { b.madd(mx.data(), mx.size(), mreps, 0.999f, 0.001f); });
  const double flops = 16.0 * static_cast<double>(mx.size() * mreps) / madd.median;
  std::printf(
      "machine: triad %.1f GB/s [%s, %s per run], multiply-add %.1f GFLOP/s [%s, %s per run]\n",
      bandwidth / 1e9, time_text(triad.min).c_str(), time_text(triad.max).c_str(), flops / 1e9,
      time_text(madd.min).c_str(), time_text(madd.max).c_str());
  std::fflush(stdout);

  const size_t n = sz.n;
  const std::vector<size_t> mat{n, n}, vec{n};
  std::vector<float> a = random_floats(n * n, 1), bb = random_floats(n * n, 2);
  std::vector<float> want(n * n), out(n * n);
  const std::vector<Tensor> a_only{{a.data(), mat.data(), 2}};
  const std::vector<Tensor> a_b{{a.data(), mat.data(), 2}, {bb.data(), mat.data(), 2}};
  const double nn = static_cast<double>(n * n);

  // Adds variant `name` to `rounds` in the exact tier and in the fast tier on
  // one and two threads, beside its C baseline (`c` called with the -O3 and
  // with the -march=native -ffast-math build; rows comparing against the
  // same loop nest pass the same `c_key` and share its times); with `exact`,
  // measures the errors of the exact and fast tiers against it, and takes
  // numpy's from the numpy run. The C runs first: its warm-up call fills
  // `want`, which the variant's first run is checked against.
  const QOptions fast1{sizeof(QOptions), Q_LEVEL_FAST, 1, Q_SCHEDULE_AS_WRITTEN, nullptr};
  const QOptions fast2{sizeof(QOptions), Q_LEVEL_FAST, 2, Q_SCHEDULE_AS_WRITTEN, nullptr};
  using CCall = std::function<void(const Baselines&)>;
  auto add = [&](Rounds& rounds, Row row, const std::string& c_key, const CCall& c,
                 const std::string& name, const std::vector<Tensor>& inputs,
                 std::vector<float>& out, const std::vector<size_t>& shape,
                 const std::vector<float>& want, const Exact* exact = nullptr) {
    const size_t at = rows.size();
    rounds.add(at, &Row::c, c_key, [&b, c] { c(b); });
    rounds.add(at, &Row::c_fast, c_key + " fast-math", [&bf, c] { c(bf); });
    const std::tuple<const QOptions*, std::optional<Stats> Row::*, const char*> tiers[] = {
        {nullptr, &Row::quarn, " exact"},
        {&fast1, &Row::fast1, " fast1"},
        {&fast2, &Row::fast2, " fast2"}};
    for (size_t t = 0; t < 3; ++t) {
      const auto& [options, column, tier] = tiers[t];
      // The two-thread run's error is that of the one-thread run.
      const Prepared p =
          prepare_quarn(name, inputs, out, shape, want, options, t < 2 ? exact : nullptr);
      if (p.run) rounds.add(at, column, name + tier, p.run);
      if (!p.note.empty()) row.note += (row.note.empty() ? "" : "; ") + p.note;
      if (t == 0) row.err_exact = p.error;
      if (t == 1) row.err_fast = p.error;
      row.code[t] = code_of(build_variant(name), options, name.ends_with("auto")).value_or("");
    }
    if (exact != nullptr) {
      const std::string key = "err_" + row.name.substr(0, 2);
      if (auto e = np(key.c_str())) row.err_numpy = e->median;
    }
    rows.push_back(std::move(row));
  };
  // Runs the rounds of one workload and reports its rows on stderr.
  auto finish = [&](Rounds& rounds, size_t first) {
    rounds.run(reps, rows);
    for (size_t k = first; k < rows.size(); ++k) {
      const Row& r = rows[k];
      std::fprintf(stderr, "  %s: quarn %s, fast %s / %s, C %s %s\n", r.name.c_str(),
                   stats_text(r.quarn).c_str(), stats_text(r.fast1).c_str(),
                   stats_text(r.fast2).c_str(), stats_text(r.c).c_str(), r.note.c_str());
    }
  };
  // The float64 values of the measured sums and of the softmax.
  std::vector<double> row_sums(n, 0.0), col_sums(n, 0.0), product_sums(n, 0.0);
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      row_sums[i] += a[i * n + j];
      col_sums[j] += a[i * n + j];
      product_sums[i] += double(a[i * n + j]) * double(bb[i * n + j]);
    }
  const Exact exact_rows = [&](size_t e) { return row_sums[e]; };
  const Exact exact_cols = [&](size_t e) { return col_sums[e]; };
  const Exact exact_products = [&](size_t e) { return product_sums[e]; };

  // W1
  if (selected("W1")) {
    Rounds rounds;
    const size_t first = rows.size();
    Row r{"W1", "ij * ij ~ ij", {}, {}, np("W1"), Peak::Bandwidth, 3 * 4 * nn, ""};
    const CCall c = [&](const Baselines& x) { x.w1_mul(a.data(), bb.data(), want.data(), n, n); };
    out.resize(n * n);
    add(rounds, r, "W1", c, "W1", a_b, out, mat, want);
    add(rounds, auto_row(r, "ij * ij ~ ij"), "W1", c, "W1auto", a_b, out, mat, want);
    finish(rounds, first);
  }
  // W2
  if (selected("W2")) {
    Rounds rounds;
    const size_t first = rows.size();
    std::vector<float> o(n), w(n);
    Row r{"W2", "ij ~ i", {}, {}, np("W2"), Peak::Bandwidth, 4 * nn, ""};
    const CCall c = [&](const Baselines& x) { x.w2_rows(a.data(), w.data(), n, n); };
    add(rounds, r, "W2", c, "W2", a_only, o, vec, w, &exact_rows);
    Row s{"W2s", "ij ~ i | j:8 | i j j'", {}, {}, np("W2"), Peak::Bandwidth, 4 * nn, ""};
    add(rounds, s, "W2", c, "W2s", a_only, o, vec, w);
    // The same data seen as n x (n / lanes) x lanes: independent partial
    // sums per row.
    const size_t lanes = kLanes;
    const std::vector<size_t> cube{n, n / lanes, lanes};
    const std::vector<Tensor> a_cube{{a.data(), cube.data(), 3}};
    Row v{"W2v", "ijk ~ ik | | i j k ; ik ~ i | | i 0 k", {}, {}, np("W2"), Peak::Bandwidth, 4 * nn,
          ""};
    const CCall cv = [&](const Baselines& x) { x.w2_rows_lanes(a.data(), w.data(), n, n, lanes); };
    add(rounds, v, "W2v", cv, "W2v", a_cube, o, vec, w);
    add(rounds, auto_row(r, "ij ~ i"), "W2", c, "W2auto", a_only, o, vec, w);
    finish(rounds, first);
  }
  // W3
  if (selected("W3")) {
    Rounds rounds;
    const size_t first = rows.size();
    std::vector<float> o(n), w(n);
    Row r{"W3ji", "ij ~ j (loops j, i)", {}, {}, np("W3"), Peak::Bandwidth, 4 * nn, ""};
    const CCall cji = [&](const Baselines& x) { x.w3_cols_ji(a.data(), w.data(), n, n); };
    add(rounds, r, "W3ji", cji, "W3ji", a_only, o, vec, w, &exact_cols);
    Row s{"W3ij", "ij ~ j | | i j", {}, {}, np("W3"), Peak::Bandwidth, 4 * nn, ""};
    const CCall cij = [&](const Baselines& x) { x.w3_cols_ij(a.data(), w.data(), n, n); };
    add(rounds, s, "W3ij", cij, "W3ij", a_only, o, vec, w, &exact_cols);
    add(rounds, auto_row(s, "ij ~ j"), "W3ij", cij, "W3auto", a_only, o, vec, w);
    finish(rounds, first);
  }
  // W4
  if (selected("W4")) {
    Rounds rounds;
    const size_t first = rows.size();
    const size_t i = 64, j = sz.outer_j, k = sz.outer_j;
    std::vector<float> x = random_floats(i * j, 3), y = random_floats(i * k, 4);
    std::vector<float> o(i * j * k), w(i * j * k);
    const std::vector<size_t> xs{i, j}, ys{i, k}, os{i, j, k};
    const std::vector<Tensor> in{{x.data(), xs.data(), 2}, {y.data(), ys.data(), 2}};
    Row r{"W4",
          "ij * ik ~ ijk",
          {},
          {},
          np("W4"),
          Peak::Bandwidth,
          4.0 * static_cast<double>(i * j * k + i * j + i * k),
          ""};
    const CCall c = [&](const Baselines& z) { z.w4_outer(x.data(), y.data(), w.data(), i, j, k); };
    add(rounds, r, "W4", c, "W4", in, o, os, w);
    add(rounds, auto_row(r, "ij * ik ~ ijk"), "W4", c, "W4auto", in, o, os, w);
    finish(rounds, first);
  }
  // W5
  if (selected("W5")) {
    Rounds rounds;
    const size_t first = rows.size();
    const size_t m = sz.mm;
    std::vector<float> x = random_floats(m * m, 5), y = random_floats(m * m, 6);
    std::vector<float> o(m * m), w(m * m);
    const std::vector<size_t> s2{m, m};
    const std::vector<Tensor> in{{x.data(), s2.data(), 2}, {y.data(), s2.data(), 2}};
    const double work = 2.0 * static_cast<double>(m * m * m);
    Row r{"W5ikj",  "ij * jk ~ ijk | | i k j ; ijk ~ ik | | i k j 0",
          {},       {},
          np("W5"), Peak::Flops,
          work,     ""};
    const CCall ikj = [&](const Baselines& z) {
      z.w5_matmul_ikj(x.data(), y.data(), w.data(), m, m, m);
    };
    add(rounds, r, "W5ikj", ikj, "W5ikj", in, o, s2, w);
    Row s{"W5ijk",  "ij * jk ~ ijk | | i j k ; ijk ~ ik | | i j k 0",
          {},       {},
          np("W5"), Peak::Flops,
          work,     ""};
    const CCall ijk = [&](const Baselines& z) {
      z.w5_matmul_ijk(x.data(), y.data(), w.data(), m, m, m);
    };
    add(rounds, s, "W5ijk", ijk, "W5ijk", in, o, s2, w);
    Row t = s;
    t.name = "W5tile";
    t.what = "ij * jk ~ ijk | i:8, k:32 | i k j i' k' ; the sum with i k j i' k' 0";
    add(rounds, t, "W5ijk", ijk, "W5tile", in, o, s2, w);
    add(rounds, auto_row(s, "ij * jk ~ ijk ; ijk ~ ik"), "W5ijk", ijk, "W5auto", in, o, s2, w);
    finish(rounds, first);
  }
  // W6
  if (selected("W6")) {
    Rounds rounds;
    const size_t first = rows.size();
    std::vector<float> x = random_floats(n * n, 7, -4, 4);
    const std::vector<Tensor> in{{x.data(), mat.data(), 2}};
    std::vector<double> row_max(n, -INFINITY), row_total(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
      for (size_t k = 0; k < n; ++k) row_max[i] = std::max(row_max[i], double(x[i * n + k]));
      for (size_t k = 0; k < n; ++k) row_total[i] += std::exp(double(x[i * n + k]) - row_max[i]);
    }
    const Exact exact_softmax = [&](size_t e) {
      return std::exp(double(x[e]) - row_max[e / n]) / row_total[e / n];
    };
    using Softmax = void (*Baselines::*)(const float*, float*, size_t, size_t);
    auto softmax = [&](Softmax f) -> CCall {
      return [&, f](const Baselines& z) { (z.*f)(x.data(), want.data(), n, n); };
    };
    Row r{"W6sep", "softmax, five separate kernels", {}, {}, np("W6"), Peak::Bandwidth, 2 * 4 * nn,
          ""};
    const CCall sep = softmax(&Baselines::w6_softmax_separate);
    add(rounds, r, "W6sep", sep, "W6sep", in, out, mat, want);
    Row s{"W6rows",   "softmax, fused per row into two kernels",
          {},         {},
          np("W6"),   Peak::Bandwidth,
          2 * 4 * nn, ""};
    add(rounds, s, "W6rows", softmax(&Baselines::w6_softmax_rows), "W6rows", in, out, mat, want);
    Row f{"W6fused",  "softmax, one kernel, three passes per row",
          {},         {},
          np("W6"),   Peak::Bandwidth,
          2 * 4 * nn, ""};
    add(rounds, f, "W6fused", softmax(&Baselines::w6_softmax_fused), "W6fused", in, out, mat, want,
        &exact_softmax);
    Row o{"W6online", "softmax, one kernel, online sum",
          {},         {},
          np("W6"),   Peak::Bandwidth,
          2 * 4 * nn, ""};
    add(rounds, o, "W6online", softmax(&Baselines::w6_softmax_online), "W6online", in, out, mat,
        want, &exact_softmax);
    add(rounds, auto_row(r, "softmax, five expressions"), "W6sep", sep, "W6auto", in, out, mat,
        want);
    finish(rounds, first);
  }
  // W7
  if (selected("W7")) {
    Rounds rounds;
    const size_t first = rows.size();
    std::vector<float> o(n), w(n);
    Row r{"W7", "ij * ij ~ ij ; ij ~ i | | i j 0", {}, {}, np("W7"), Peak::Bandwidth, 2 * 4 * nn,
          ""};
    const CCall c = [&](const Baselines& x) {
      x.w7_product_rows(a.data(), bb.data(), w.data(), n, n);
    };
    add(rounds, r, "W7", c, "W7", a_b, o, vec, w, &exact_products);
    add(rounds, auto_row(r, "ij * ij ~ ij ; ij ~ i"), "W7", c, "W7auto", a_b, o, vec, w);
    finish(rounds, first);
  }
  if (selected("W8")) w8(opt, np("W8two"), np("W8four"), rows);
  Numpy numpy_best{numpy, 0, "", false};
  if (!opt.numpy_script.empty()) {
    numpy_best = better_numpy(numpy, run_numpy(opt));
    for (Row& r : rows) {
      auto it = numpy_best.times.find(numpy_key(r.name));
      if (r.numpy && it != numpy_best.times.end()) r.numpy = it->second;
    }
  }
  note_auto_rows(rows);
  print_table(rows, bandwidth, flops, numpy_best);
  print_fast_table(rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int k = 1; k < argc; ++k) {
    const std::string arg = argv[k];
    auto value = [&]() -> std::string {
      if (k + 1 >= argc) die("missing value after " + arg);
      return argv[++k];
    };
    if (arg == "--baselines") {
      opt.baselines = value();
    } else if (arg == "--numpy") {
      opt.numpy = value();
    } else if (arg == "--numpy-script") {
      opt.numpy_script = value();
    } else if (arg == "--reps") {
      opt.reps = std::max(7, std::atoi(value().c_str()));
    } else if (arg == "--only") {
      opt.only = value();
    } else if (arg == "--quick") {
      opt.quick = true;
    } else if (arg == "--code" || arg == "--fast-code") {
      const std::string name = value();
      const QOptions fast{sizeof(QOptions), Q_LEVEL_FAST, 1, Q_SCHEDULE_AS_WRITTEN, nullptr};
      const auto text = code_of(build_variant(name), arg == "--fast-code" ? &fast : nullptr,
                                name.ends_with("auto"));
      if (!text) die(q_error());
      std::fputs(text->c_str(), stdout);
      return 0;
    } else if (arg == "--list") {
      for (const auto& [name, r] : recipes()) {
        std::string joined;
        for (const Step& step : r) {
          if (!joined.empty()) joined += "  ->  ";
          joined += step.beside_identity ? std::string("(identity, ") + step.text + ")" : step.text;
        }
        std::printf("%-9s %s\n", name.c_str(), joined.c_str());
      }
      std::printf("%-9s %s\n", "W6online", kOnlineSoftmaxText);
      return 0;
    } else {
      die("unknown argument " + arg);
    }
  }
  if (opt.baselines.empty()) die("--baselines FILE is required");
  return run(opt);
}
