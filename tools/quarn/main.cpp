// The quarn command-line tool: checks, prints, explains and runs tensor
// programs given as source text, reading and writing .npy files.
//
// Everything a user sees from the library goes through the public C
// interface, so messages are the library's own. Only `explain` and
// `schedule --time` reach into the compiler, to print the representations
// between source and C text and what the schedule search did, and `cache`
// into the compile cache's directory handling.
//
// Exit status: 0 on success, 1 when the program or its data fail (the
// message goes to standard error), 2 for a command line that cannot be
// understood.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "front/composition.h"
#include "ir/print_exec_plan.h"
#include "ir/print_kernel_program.h"
#include "ir/print_node.h"
#include "ir/print_stage.h"
#include "pipeline.h"
#include "quarn.h"
#include "quarn/cache.h"
#include "quarn/dot.h"
#include "quarn/help.h"
#include "quarn/hints.h"
#include "quarn/measure.h"
#include "quarn/npy.h"
#include "quarn/report.h"
#include "schedule/auto.h"

namespace {

namespace npy = quarn_tool::npy;
namespace report = quarn_tool::report;

constexpr int kFailure = 1;
constexpr int kUsage = 2;

// A message that the user can act on is followed by a hint saying how.
void print_hint(std::string_view message) {
  if (auto hint = quarn_tool::hints::hint_for(message)) fmt::print(stderr, "hint: {}\n", *hint);
}

void print_error(std::string_view message) {
  fmt::print(stderr, "quarn: {}\n", message);
  print_hint(message);
}

int usage_error(std::string_view message) {
  print_error(message);
  fmt::print(stderr, "run `quarn help` for usage\n");
  return kUsage;
}

// The source line with a caret under `offset`, when the source is one line
// of printable ASCII (tabs kept so the caret lines up).
void print_caret(std::string_view source, std::size_t offset) {
  const bool plain =
      std::ranges::all_of(source, [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7F); });
  if (!plain) return;
  std::string pad(source.substr(0, offset));
  std::ranges::replace_if(
      pad, [](char c) { return c != '\t'; }, ' ');
  fmt::print(stderr, "  {}\n  {}^\n", source, pad);
}

// ------------------------------------------------------------ components

struct ComponentFree {
  void operator()(QComponent* component) const { q_component_free(component); }
};
using Handle = std::unique_ptr<QComponent, ComponentFree>;

struct ProgramFree {
  void operator()(QProgram* program) const { q_program_free(program); }
};
using ProgramHandle = std::unique_ptr<QProgram, ProgramFree>;

std::string last_error() {
  const char* message = q_error();
  return message != nullptr ? message : "unknown error";
}

std::expected<Handle, std::string> wrap(QComponent* raw) {
  if (raw == nullptr) return std::unexpected(last_error());
  return Handle(raw);
}

// The offset N of a `ParseError { offset: N, ... }` message, if it is one.
std::optional<std::size_t> parse_error_offset(std::string_view message) {
  constexpr std::string_view kPrefix = "ParseError { offset: ";
  if (!message.starts_with(kPrefix)) return std::nullopt;
  std::size_t offset = 0;
  const char* end = message.data() + message.size();
  if (std::from_chars(message.data() + kPrefix.size(), end, offset).ec != std::errc{})
    return std::nullopt;
  return offset;
}

// Parses SOURCE in the composition syntax, printing a parse error with a
// caret under its offset.
std::optional<Handle> handle_or_report(const std::string& source) {
  auto handle = wrap(q_parse_composition(source.c_str()));
  if (!handle) {
    fmt::print(stderr, "quarn: {}\n", handle.error());
    if (const auto offset = parse_error_offset(handle.error())) print_caret(source, *offset);
    print_hint(handle.error());
    return std::nullopt;
  }
  return std::move(*handle);
}

struct Boundary {
  std::vector<uint32_t> states;
  std::size_t outputs = 0;
};

std::optional<Boundary> boundary_or_report(const QComponent* component) {
  std::size_t inputs = 0;
  Boundary boundary;
  if (q_component_input_count(component, &inputs) != 0 ||
      q_component_output_count(component, &boundary.outputs) != 0) {
    print_error(last_error());
    return std::nullopt;
  }
  boundary.states.resize(inputs);
  if (q_component_input_states(component, boundary.states.data()) != 0) {
    print_error(last_error());
    return std::nullopt;
  }
  return boundary;
}

// ------------------------------------------------------------ options

struct Options {
  std::vector<std::string> positional;
  std::vector<std::string> outputs;
  Device device = Cpu;
  bool time = false;
  std::optional<std::size_t> runs;  // --runs N: exactly N timed executions
  bool full = false;                // print every element of large outputs
  // Unset: the command's default tier.
  std::optional<bool> fast;
  uint32_t threads = 0;
  bool dot = false;
  bool no_cache = false;
  // `--as-written`: without automatic schedules; `--auto`: with them (the
  // default of code, run and schedule; explain shows the program as written
  // unless asked).
  bool as_written = false;
  bool automatic = false;
};

// `-x`, `--name` or `--name=value`. Anything else is positional, so that a
// source such as `-ij ~ ij` needs no `--` before it.
bool looks_like_option(std::string_view arg) {
  if (arg.size() == 2 && arg[0] == '-' && arg[1] >= 'a' && arg[1] <= 'z') return true;
  if (!arg.starts_with("--")) return false;
  const std::string_view name = arg.substr(2, arg.find('=') - 2);
  return std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

// The value of `--runs`: a whole number from 1 to 1000000.
std::expected<std::size_t, std::string> run_count(const std::string& value) {
  std::size_t runs = 0;
  for (char c : value) {
    if (c < '0' || c > '9' || runs > 1000000) {
      runs = 0;
      break;
    }
    runs = runs * 10 + static_cast<std::size_t>(c - '0');
  }
  if (runs < 1 || runs > 1000000)
    return std::unexpected(
        fmt::format("`--runs` takes a count from 1 to 1000000, not `{}`", value));
  return runs;
}

// The value of --threads: a whole number from 1 to 1024.
std::expected<uint32_t, std::string> parse_threads(const std::string& value) {
  uint32_t n = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (error != std::errc() || end != value.data() + value.size() || n < 1 || n > 1024)
    return std::unexpected(
        fmt::format("`--threads` needs a whole number from 1 to 1024, not `{}`", value));
  return n;
}

// The library options for a command whose default tier is `fast_default`.
// Threads ask for the fast tier unless --exact says otherwise.
std::expected<QOptions, std::string> library_options(const Options& options, bool fast_default) {
  QOptions out{};
  out.size = sizeof(QOptions);
  const bool fast = options.fast.value_or(fast_default || options.threads > 1);
  if (!fast && options.threads > 1)
    return std::unexpected("`--threads` above 1 needs the fast tier: drop `--exact`");
  out.level = fast ? Q_LEVEL_FAST : Q_LEVEL_EXACT;
  out.threads = fast ? options.threads : 0;
  return out;
}

// Parses the arguments after the subcommand; `allowed` lists the options
// the subcommand takes ("-o", "--device", "--time").
std::expected<Options, std::string> parse_options(const std::vector<std::string>& args,
                                                  const std::vector<std::string_view>& allowed) {
  Options options;
  auto takes = [&](std::string_view option) {
    return std::ranges::find(allowed, option) != allowed.end();
  };
  bool only_positional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (only_positional || !looks_like_option(arg)) {
      options.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_positional = true;
      continue;
    }
    std::optional<std::string> value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    if (!takes(arg)) return std::unexpected(fmt::format("unknown option `{}`", arg));
    if (arg == "--time" || arg == "--full" || arg == "--dot" || arg == "--no-cache") {
      if (value) return std::unexpected(fmt::format("`{}` takes no value", arg));
      (arg == "--time"   ? options.time
       : arg == "--full" ? options.full
       : arg == "--dot"  ? options.dot
                         : options.no_cache) = true;
      continue;
    }
    if (arg == "--fast" || arg == "--exact") {
      if (value) return std::unexpected(fmt::format("`{}` takes no value", arg));
      if (options.fast && *options.fast != (arg == "--fast"))
        return std::unexpected("`--fast` and `--exact` exclude each other");
      options.fast = arg == "--fast";
      continue;
    }
    if (arg == "--auto" || arg == "--as-written") {
      if (value) return std::unexpected(fmt::format("`{}` takes no value", arg));
      options.as_written = arg == "--as-written";
      options.automatic = arg == "--auto";
      continue;
    }
    if (!value) {
      if (i + 1 == args.size()) return std::unexpected(fmt::format("`{}` needs a value", arg));
      value = args[++i];
    }
    if (arg == "-o") {
      options.outputs.push_back(*value);
    } else if (arg == "--runs") {
      auto runs = run_count(*value);
      if (!runs) return std::unexpected(std::move(runs.error()));
      options.runs = *runs;
      options.time = true;
    } else if (arg == "--threads") {
      auto threads = parse_threads(*value);
      if (!threads) return std::unexpected(std::move(threads.error()));
      options.threads = *threads;
    } else if (*value == "cpu") {
      options.device = Cpu;
    } else if (*value == "cuda") {
      options.device = Cuda;
    } else {
      return std::unexpected(fmt::format("unknown device `{}` (expected cpu or cuda)", *value));
    }
  }
  return options;
}

// ------------------------------------------------------------ subcommands

int run_check(const Options& options) {
  auto handle = handle_or_report(options.positional[0]);
  if (!handle) return kFailure;
  auto boundary = boundary_or_report(handle->get());
  if (!boundary) return kFailure;
  // Rendering runs the whole compiler pipeline, so every check it makes.
  char* code = q_code(handle->get(), Cpu);
  if (code == nullptr) {
    print_error(last_error());
    return kFailure;
  }
  q_string_free(code);
  std::vector<std::string_view> states;
  for (uint32_t state : boundary->states)
    states.push_back(state == Q_INPUT_BOUND ? "Bound" : "Free");
  fmt::print("inputs: {} ({})\noutputs: {}\n", states.size(), fmt::join(states, ", "),
             boundary->outputs);
  return 0;
}

// The source's component with automatic schedules, chosen for the tier of
// `tier`, written into its unscheduled expressions, or as written with
// `--as-written`.
std::optional<Handle> scheduled_or_report(const Options& options, const QOptions& tier) {
  auto handle = handle_or_report(options.positional[0]);
  if (!handle || options.as_written) return handle;
  auto chosen = wrap(q_autoschedule(handle->get(), options.device, &tier));
  if (!chosen) {
    print_error(chosen.error());
    return std::nullopt;
  }
  return std::move(*chosen);
}

std::optional<std::vector<npy::Array>> read_inputs(const std::vector<std::string>& paths);

// With inputs: the chosen program, the program as written and the choices
// of the cost model's other settings (the other tier's, and in the fast
// tier the choice without register tiles) timed on them; prints the fastest, and each one's time on
// standard error.
int measure_schedules(const Options& options, const QOptions& tier, const std::string& chosen) {
  if (options.device != Cpu)
    return usage_error("schedules are measured on the CPU only: drop the inputs or `--device`");
  auto read = read_inputs({options.positional.begin() + 1, options.positional.end()});
  if (!read) return kFailure;
  auto component = compiler::front::composition::parse_composition(options.positional[0]);
  if (!component) std::abort();  // the library parsed it already
  std::vector<std::string> texts{chosen};
  auto add = [&](const compiler::ir::component::Component& c) {
    auto text = compiler::front::composition::component_text(c);
    if (std::ranges::find(texts, text) == texts.end()) texts.push_back(std::move(text));
  };
  namespace schedule = compiler::schedule;
  const bool fast = tier.level == Q_LEVEL_FAST;
  const uint32_t threads = std::max<uint32_t>(tier.threads, 1);
  add(*component);
  add(schedule::autoschedule(*component, {.fast = !fast}));
  if (fast)
    add(schedule::autoschedule(*component,
                               {.fast = true, .threads = threads, .register_tiles = false}));
  const auto timings = quarn_tool::measure::time_candidates(texts, *read, tier);
  const quarn_tool::measure::Timing* best = nullptr;
  for (const auto& t : timings)
    if (t.seconds && (best == nullptr || *t.seconds < *best->seconds)) best = &t;
  if (best == nullptr) {
    print_error(timings.front().error);
    return kFailure;
  }
  fmt::print("{}\n", best->text);
  std::fflush(stdout);
  fmt::print(stderr, "quarn: {} measured on the inputs (median run time):\n",
             report::count_of(timings.size(), "candidate"));
  for (std::size_t k = 0; k < timings.size(); ++k) {
    const auto& t = timings[k];
    const std::string time =
        t.seconds ? fmt::format("{:10.3f} ms", *t.seconds * 1e3) : std::string("    failed");
    fmt::print(stderr, "  {}  {}{}{}\n", time, t.text, k == 0 ? "  (the cost model's choice)" : "",
               t.seconds ? "" : ": " + t.error);
  }
  return 0;
}

// Prints the program with the schedules chosen for its unscheduled
// expressions, for the tier `run` builds in (the fast one unless --exact);
// with --time, what the search did on standard error; with inputs, the
// fastest of a few candidates measured on them.
int run_schedule(const Options& options) {
  const auto tier = library_options(options, true);
  if (!tier) return usage_error(tier.error());
  auto handle = scheduled_or_report(options, *tier);
  if (!handle) return kFailure;
  char* code = q_code(handle->get(), options.device);
  if (code == nullptr) {
    print_error(last_error());
    return kFailure;
  }
  q_string_free(code);
  char* text = q_component_text(handle->get());
  if (text == nullptr) {
    print_error(last_error());
    return kFailure;
  }
  if (options.positional.size() > 1) {
    const std::string chosen(text);
    q_string_free(text);
    return measure_schedules(options, *tier, chosen);
  }
  fmt::print("{}\n", text);
  q_string_free(text);
  std::fflush(stdout);
  auto component = compiler::front::composition::parse_composition(options.positional[0]);
  if (options.time && component) {
    compiler::schedule::AutoReport report;
    const bool cuda = options.device == Cuda;
    (void)compiler::schedule::autoschedule(*component,
                                           {.cuda = cuda,
                                            .fast = !cuda && tier->level == Q_LEVEL_FAST,
                                            .threads = std::max<uint32_t>(tier->threads, 1)},
                                           &report);
    fmt::print(stderr,
               "quarn: {} of {} expressions unscheduled; {} candidates estimated, {} lowered; "
               "estimated cost {:.3g} as written, {:.3g} chosen; {:.3f} ms\n",
               report.free, report.expressions, report.costed, report.lowered, report.cost_before,
               report.cost_after, report.seconds * 1e3);
  }
  return 0;
}

int run_code(const Options& options) {
  auto chosen = library_options(options, false);
  if (!chosen) return usage_error(chosen.error());
  auto handle = scheduled_or_report(options, *chosen);
  if (!handle) return kFailure;
  char* code = q_code_with(handle->get(), options.device, &*chosen);
  if (code == nullptr) {
    print_error(last_error());
    return kFailure;
  }
  const std::string_view text(code);
  fmt::print("{}{}", text, text.ends_with('\n') ? "" : "\n");
  q_string_free(code);
  return 0;
}

// Prints each representation as soon as it is built, so that a failing
// stage shows the ones before it; with --dot, one graph once all are built.
int run_explain(const Options& options) {
  namespace lower = compiler::lower;
  // The library parses and reports; the compiler's own parser then gives
  // the same component as a value for the passes below.
  if (!handle_or_report(options.positional[0])) return kFailure;
  auto parsed = compiler::front::composition::parse_composition(options.positional[0]);
  if (!parsed) std::abort();
  const auto component = std::optional(options.automatic ? compiler::schedule::autoschedule(*parsed)
                                                         : std::move(*parsed));
  auto failed = [](const lower::LowerError& error) {
    std::fflush(stdout);
    print_error(lower::debug_string(error));
    return kFailure;
  };
  auto show = [&](std::string_view title, const std::string& text, std::string_view end) {
    if (!options.dot) fmt::print("== {} ==\n{}{}", title, text, end);
  };
  // The representations the compile itself builds, as the pipeline passes
  // them on; kept for the picture.
  std::optional<compiler::ir::node::NodeGraph> graph;
  std::optional<compiler::ir::stage::StageProgram> stages;
  std::optional<compiler::ir::kernel_program::KernelProgram> kernels;
  compiler::pipeline::Observer observer;
  observer.node_graph = [&](const compiler::ir::node::NodeGraph& g) {
    show("node graph", compiler::ir::node::print_node_graph(g), "\n");
    if (options.dot) graph = g;
  };
  observer.stage_program = [&](const compiler::ir::stage::StageProgram& s) {
    show("stage program", compiler::ir::stage::print_stage_program(s), "\n");
    if (options.dot) stages = s;
  };
  observer.kernel_program = [&](const compiler::ir::kernel_program::KernelProgram& k) {
    show("kernel program", compiler::ir::kernel_program::print_kernel_program(k), "\n");
    if (options.dot) kernels = k;
  };
  observer.exec_plan = [&](const compiler::ir::exec_plan::ExecPlan& p) {
    show("execution plan", compiler::ir::exec_plan::print_exec_plan(p), "");
  };
  auto plan = compiler::pipeline::lower_component_to_exec_plan(*component, observer);
  if (!plan) return failed(plan.error());
  if (options.dot)
    fmt::print("{}", quarn_tool::dot::render({*component, *graph, *stages, *kernels, *plan}));
  return 0;
}

// ------------------------------------------------------------ run

std::size_t element_count(const std::vector<std::size_t>& shape) {
  std::size_t count = 1;
  for (std::size_t extent : shape) count *= extent;
  return count;
}

// Device memory for the run: the host vectors themselves on the CPU,
// q_alloc buffers on the GPU.
class Buffer {
 public:
  Buffer(Device device, std::size_t len) : device_(device), len_(len) {}
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() {
    if (device_ != Cpu) q_free(device_, data_);
  }

  // Gives the buffer its memory: `host` itself on the CPU.
  std::expected<void, std::string> bind(float* host) {
    if (device_ == Cpu) {
      data_ = host;
      return {};
    }
    data_ = q_alloc(device_, len_);
    if (data_ == nullptr) return std::unexpected(last_error());
    return {};
  }
  std::expected<void, std::string> upload(const float* host) {
    if (device_ == Cpu) return {};
    if (q_copy(device_, data_, Cpu, host, len_) != 0) return std::unexpected(last_error());
    return {};
  }
  std::expected<void, std::string> download(float* host) const {
    if (device_ == Cpu) return {};
    if (q_copy(Cpu, host, device_, data_, len_) != 0) return std::unexpected(last_error());
    return {};
  }
  float* data() const { return data_; }

 private:
  Device device_;
  std::size_t len_;
  float* data_ = nullptr;
};

std::string duration_text(double seconds) {
  if (seconds >= 1) return fmt::format("{:.3f} s", seconds);
  if (seconds >= 1e-3) return fmt::format("{:.3f} ms", seconds * 1e3);
  return fmt::format("{:.3f} us", seconds * 1e6);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct HostOutput {
  std::vector<std::size_t> shape;
  std::vector<float> data;
};

// Writes each output to its -o file, or prints them all.
int emit_outputs(const Options& options, const std::vector<HostOutput>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    if (!options.outputs.empty()) {
      auto written = npy::write_file(options.outputs[i], outputs[i].shape, outputs[i].data.data());
      if (!written) {
        print_error(fmt::format("{}: {}", options.outputs[i], written.error()));
        return kFailure;
      }
      continue;
    }
    fmt::print("output {} shape [{}]\n{}\n", i, fmt::join(outputs[i].shape, ", "),
               report::format_tensor(outputs[i].data, outputs[i].shape, !options.full));
  }
  std::fflush(stdout);
  return 0;
}

// Runs `execute` until `options` has enough timings, the first run's
// included, and reports their median with the compile time.
template <class Execute>
int time_runs(const Options& options, double compile_seconds, double first_run, Execute execute) {
  std::vector<double> runs = {first_run};
  const auto timing_start = std::chrono::steady_clock::now();
  auto more = [&] {
    if (options.runs) return runs.size() < *options.runs;
    // At least five runs, then more until half a second has passed.
    return runs.size() < 5 || (runs.size() < 10000 && seconds_since(timing_start) < 0.5);
  };
  while (more()) {
    const auto start = std::chrono::steady_clock::now();
    if (execute() != 0) {
      print_error(last_error());
      return kFailure;
    }
    runs.push_back(seconds_since(start));
  }
  std::ranges::sort(runs);
  const double median = runs.size() % 2 == 1
                            ? runs[runs.size() / 2]
                            : (runs[runs.size() / 2 - 1] + runs[runs.size() / 2]) / 2;
  fmt::print(stderr, "compile: {}\nexec: {} median of {}\n", duration_text(compile_seconds),
             duration_text(median), report::count_of(runs.size(), "run"));
  return 0;
}

// The compiler a failed compile for `device` was running.
std::string compiler_name(Device device) {
  if (device == Cpu) return "cc";
  const char* nvcc = std::getenv("QUARN_NVCC");
  return nvcc != nullptr ? nvcc : "nvcc";
}

// Reads one .npy file per input, reporting a failure or a conversion.
std::optional<std::vector<npy::Array>> read_inputs(const std::vector<std::string>& paths) {
  std::vector<npy::Array> arrays;
  for (const std::string& path : paths) {
    auto array = npy::read_file(path);
    if (!array) {
      print_error(fmt::format("{}: {}", path, array.error()));
      return std::nullopt;
    }
    if (!array->converted_from.empty())
      print_error(fmt::format("warning: {}: converted {} to float32", path, array->converted_from));
    arrays.push_back(std::move(*array));
  }
  return arrays;
}

// Whether the files named on the command line match the component's
// boundary: one per input, and one per output when -o is given.
bool file_counts_match(const Options& options, const std::vector<std::string>& input_paths,
                       std::size_t input_count, std::size_t output_count) {
  if (input_paths.size() != input_count) {
    print_error(fmt::format("expected {}, got {}", report::count_of(input_count, "input file"),
                            input_paths.size()));
    return false;
  }
  if (!options.outputs.empty() && options.outputs.size() != output_count) {
    print_error(fmt::format("expected {}, got {}", report::count_of(output_count, "output file"),
                            options.outputs.size()));
    return false;
  }
  return true;
}

// The input arrays on the run's device, with the views the library reads.
struct DeviceInputs {
  std::vector<std::unique_ptr<Buffer>> buffers;
  std::vector<Tensor> views;
};

std::optional<DeviceInputs> upload_inputs(Device device, std::vector<npy::Array>& arrays) {
  DeviceInputs inputs;
  for (npy::Array& array : arrays) {
    auto& buffer =
        *inputs.buffers.emplace_back(std::make_unique<Buffer>(device, array.data.size()));
    auto ok = buffer.bind(array.data.data());
    if (ok) ok = buffer.upload(array.data.data());
    if (!ok) {
      print_error(ok.error());
      return std::nullopt;
    }
    inputs.views.push_back(Tensor{buffer.data(), array.shape.data(), array.shape.size()});
  }
  return inputs;
}

// The outputs on the host, their zeroed buffers on the device and the views
// the library writes.
struct DeviceOutputs {
  std::vector<HostOutput> host;
  std::vector<std::unique_ptr<Buffer>> buffers;
  std::vector<TensorMut> views;
};

// Output shapes come from the program for these inputs; the library checks
// the inputs against the program before it computes them.
std::optional<DeviceOutputs> prepare_outputs(const Options& options, QProgram* program,
                                             const std::vector<Tensor>& inputs,
                                             const std::vector<std::string>& input_paths) {
  const std::size_t output_count = q_output_count(program);
  std::vector<std::size_t> ranks(output_count);
  if (q_output_ranks(program, ranks.data()) != 0) {
    print_error(last_error());
    return std::nullopt;
  }
  DeviceOutputs outputs;
  outputs.host.resize(output_count);
  std::vector<std::size_t*> shape_slots;
  for (HostOutput& output : outputs.host) {
    // One slot even for rank 0, so that no shape pointer is null.
    output.shape.resize(std::max<std::size_t>(ranks[shape_slots.size()], 1));
    shape_slots.push_back(output.shape.data());
  }
  if (q_output_shapes(program, inputs.data(), inputs.size(), shape_slots.data()) != 0) {
    print_error(report::name_inputs(last_error(), input_paths));
    return std::nullopt;
  }
  for (std::size_t i = 0; i < output_count; ++i) {
    HostOutput& output = outputs.host[i];
    output.shape.resize(ranks[i]);
    output.data.assign(element_count(output.shape), 0.0f);
    auto& buffer =
        *outputs.buffers.emplace_back(std::make_unique<Buffer>(options.device, output.data.size()));
    auto ok = buffer.bind(output.data.data());
    if (ok) ok = buffer.upload(output.data.data());
    if (!ok) {
      print_error(ok.error());
      return std::nullopt;
    }
    outputs.views.push_back(TensorMut{buffer.data(), output.shape.data(), ranks[i]});
  }
  return outputs;
}

int run_run(const Options& options) {
  const auto chosen = library_options(options, true);
  if (!chosen) return usage_error(chosen.error());
  const std::vector<std::string> input_paths(options.positional.begin() + 1,
                                             options.positional.end());

  auto handle = scheduled_or_report(options, *chosen);
  if (!handle) return kFailure;
  auto boundary = boundary_or_report(handle->get());
  if (!boundary) return kFailure;
  if (!file_counts_match(options, input_paths, boundary->states.size(), boundary->outputs))
    return kFailure;
  auto arrays = read_inputs(input_paths);
  if (!arrays) return kFailure;

  const auto compile_start = std::chrono::steady_clock::now();
  const auto cache_dir = quarn_tool::cache::directory_for_run(options.no_cache);
  QOptions compile_options = *chosen;
  compile_options.cache_dir = cache_dir ? cache_dir->c_str() : nullptr;
  ProgramHandle program(q_compile_with(handle->get(), options.device, &compile_options));
  const double compile_seconds = seconds_since(compile_start);
  if (!program) {
    print_error(report::compile_failure(last_error(), compiler_name(options.device)));
    return kFailure;
  }

  auto inputs = upload_inputs(options.device, *arrays);
  if (!inputs) return kFailure;
  auto outputs = prepare_outputs(options, program.get(), inputs->views, input_paths);
  if (!outputs) return kFailure;
  auto execute = [&] {
    return q_exec_into(program.get(), inputs->views.data(), inputs->views.size(),
                       outputs->views.data(), outputs->views.size());
  };

  // The reported run is the first, from zeroed outputs as q_exec's are;
  // its result is out before any timing starts.
  const auto first_start = std::chrono::steady_clock::now();
  if (execute() != 0) {
    print_error(report::name_inputs(last_error(), input_paths));
    return kFailure;
  }
  const double first_run = seconds_since(first_start);
  for (std::size_t i = 0; i < outputs->host.size(); ++i) {
    if (auto ok = outputs->buffers[i]->download(outputs->host[i].data.data()); !ok) {
      print_error(ok.error());
      return kFailure;
    }
  }
  if (int status = emit_outputs(options, outputs->host); status != 0) return status;
  if (!options.time) return 0;
  return time_runs(options, compile_seconds, first_run, execute);
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("missing command");
  const std::string& command = args[0];
  if (command == "help" || command == "--help" || command == "-h") {
    if (args.size() > 2) return usage_error(fmt::format("unexpected argument `{}`", args[2]));
    const auto text = quarn_tool::help::text(args.size() == 2 ? args[1] : "");
    if (!text) {
      return usage_error(fmt::format("no help on `{}` (topics: {})", args[1],
                                     fmt::join(quarn_tool::help::topics(), ", ")));
    }
    fmt::print("{}", *text);
    return 0;
  }

  struct Command {
    std::string_view name;
    std::vector<std::string_view> options;
    int (*run)(const Options&);
    bool takes_inputs;
  };
  const std::vector<Command> commands = {
      {"check", {}, run_check, false},
      {"code",
       {"--device", "--auto", "--as-written", "--fast", "--exact", "--threads"},
       run_code,
       false},
      {"explain", {"--dot", "--auto", "--as-written"}, run_explain, false},
      {"run",
       {"-o", "--device", "--time", "--runs", "--full", "--no-cache", "--auto", "--as-written",
        "--fast", "--exact", "--threads"},
       run_run,
       true},
      {"schedule", {"--device", "--time", "--fast", "--exact", "--threads"}, run_schedule, true},
  };
  // `cache` takes no SOURCE, only an optional `clear`.
  if (command == "cache") return quarn_tool::cache::run({args.begin() + 1, args.end()});
  const auto found = std::ranges::find(commands, command, &Command::name);
  if (found == commands.end()) return usage_error(fmt::format("unknown command `{}`", command));

  auto options = parse_options({args.begin() + 1, args.end()}, found->options);
  if (!options) return usage_error(options.error());
  if (options->positional.empty()) return usage_error("missing SOURCE");
  if (!found->takes_inputs && options->positional.size() > 1)
    return usage_error(fmt::format("unexpected argument `{}`", options->positional[1]));
  return found->run(*options);
}
