// The exported C functions. Each one checks its pointer arguments first, in
// argument order, then runs the work; every failure becomes one message in
// the calling thread's error slot plus a failure return value. Nothing
// throws across this boundary: the exports are noexcept, so an escaping
// exception (an internal defect or memory exhaustion) terminates.
#include "lib.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include <expected>
#include <string>
#include <vector>

#include "backends/cpu.h"
#include "backends/cuda.h"
#include "call_check.h"
#include "component/boundary.h"
#include "component/build.h"
#include "front/parser.h"
#include "memory_check.h"
#include "options.h"
#include "pipeline.h"
#include "schedule/auto.h"

namespace q_core::lib {

namespace {

// The most recent failure of this thread; empty until the first one.
thread_local std::optional<std::string> LAST_ERROR;

}  // namespace

void set_error(std::string&& text) {
  std::erase(text, '\0');
  LAST_ERROR = std::move(text);
}

void set_error(std::string_view text) {
  set_error(std::string(text));
}

std::optional<std::size_t> invalid_utf8_offset(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
      min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
      min = 0x10000;
    } else {
      return i;
    }
    if (n - i < len) return i;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) {
  return !invalid_utf8_offset(text);
}

}  // namespace q_core::lib

using q_core::lib::set_error;

namespace {

// Records `message` as this thread's failure and returns the failure value.
template <class T>
T failed(std::string_view message, T value) {
  set_error(message);
  return value;
}

}  // namespace

namespace {

namespace build = compiler::component::build;
namespace boundary = compiler::component::boundary;
using compiler::ir::component::Component;

// Whether `part` may become a child of a new component; the failure is
// recorded otherwise. No handle ever holds a tree deeper than the walks over
// it can take.
bool nestable(const QComponent& part) {
  auto ok = boundary::check_depth(part.value, 1);
  if (!ok) set_error(std::move(ok.error()));
  return ok.has_value();
}

// Builds a two-part component from deep copies of both arguments, which the
// caller keeps.
template <class Combinator>
QComponent* combine(const QComponent* left, const QComponent* right, Combinator combinator) {
  if (left == nullptr) return failed("null left component", nullptr);
  if (right == nullptr) return failed("null right component", nullptr);
  if (!nestable(*left) || !nestable(*right)) return nullptr;
  return new QComponent{combinator(Component(left->value), Component(right->value))};
}

// The boundary of `component`, or nothing with the failure recorded.
std::optional<boundary::ComponentBoundary> boundary_or_error(const QComponent& component) {
  auto boundary = boundary::component_boundary(component.value);
  if (!boundary) {
    set_error(std::move(boundary.error()));
    return std::nullopt;
  }
  return std::move(*boundary);
}

}  // namespace

extern "C" {

int q_version(void) noexcept {
  return QUARN_VERSION;
}

const char* q_error(void) noexcept {
  const auto& slot = q_core::lib::LAST_ERROR;
  return slot ? slot->c_str() : nullptr;
}

void q_string_free(char* text) noexcept {
  std::free(text);
}

QComponent* q_parse(const char* text) noexcept {
  if (text == nullptr) return failed("null expression", nullptr);
  const std::string_view source(text, std::strlen(text));
  if (!q_core::lib::is_valid_utf8(source)) return failed("null expression", nullptr);
  auto component = compiler::front::parser::parse_component(source);
  if (!component) {
    set_error(compiler::front::parser::debug_string(component.error()));
    return nullptr;
  }
  return new QComponent{std::move(*component)};
}

void q_component_free(QComponent* component) noexcept {
  delete component;
}

// Component handles: combinators and boundary queries. Every combinator
// copies its arguments; the queries compute the boundary afresh each time.

QComponent* q_identity(void) noexcept {
  return new QComponent{compiler::ir::component::Identity{}};
}

QComponent* q_pair(const QComponent* left, const QComponent* right) noexcept {
  return combine(left, right, build::pair);
}

QComponent* q_chain(const QComponent* left, const QComponent* right) noexcept {
  return combine(left, right, build::chain);
}

QComponent* q_fanout(const QComponent* left, const QComponent* right) noexcept {
  return combine(left, right, build::fanout);
}

QComponent* q_compose(const QComponent* left, const QComponent* right) noexcept {
  return combine(left, right, build::compose);
}

QComponent* q_swap(const QComponent* component) noexcept {
  if (component == nullptr) return failed("null component", nullptr);
  if (!nestable(*component)) return nullptr;
  return new QComponent{build::swap(Component(component->value))};
}

QComponent* q_bind_input(const QComponent* component, size_t index) noexcept {
  if (component == nullptr) return failed("null component", nullptr);
  if (!nestable(*component)) return nullptr;
  return new QComponent{build::bind_input(Component(component->value), index)};
}

int q_component_input_count(const QComponent* component, size_t* count) noexcept {
  if (component == nullptr) return failed("null component", -1);
  if (count == nullptr) return failed("null input count output", -1);
  const auto boundary = boundary_or_error(*component);
  if (!boundary) return -1;
  *count = boundary->inputs.size();
  return 0;
}

int q_component_output_count(const QComponent* component, size_t* count) noexcept {
  if (component == nullptr) return failed("null component", -1);
  if (count == nullptr) return failed("null output count output", -1);
  const auto boundary = boundary_or_error(*component);
  if (!boundary) return -1;
  *count = boundary->outputs;
  return 0;
}

int q_component_input_states(const QComponent* component, uint32_t* states) noexcept {
  if (component == nullptr) return failed("null component", -1);
  if (states == nullptr) return failed("null input states", -1);
  const auto boundary = boundary_or_error(*component);
  if (!boundary) return -1;
  for (std::size_t i = 0; i < boundary->inputs.size(); ++i) {
    states[i] = static_cast<uint32_t>(boundary->inputs[i]);
  }
  return 0;
}

// End of component handles.

}  // extern "C"

// ------------------------------------------------------------------ programs

namespace {

using q_core::backends::Program;
using GpuLaunch = compiler::backends::cuda::KernelGeometry;
namespace backends = q_core::backends;

static_assert(sizeof(Tensor) == sizeof(backends::Tensor));
static_assert(sizeof(TensorMut) == sizeof(backends::TensorMut));

const backends::Tensor* as_backend(const Tensor* inputs) {
  return reinterpret_cast<const backends::Tensor*>(inputs);
}

// The backend for a device value, or a message for a value that names none.
std::expected<backends::Device, std::string> device_from(Device device) {
  switch (device) {
    case Cpu:
      return backends::Device::Cpu;
    case Cuda:
      return backends::Device::Cuda;
  }
  return std::unexpected(fmt::format("unknown device {}", device));
}

// Whether the inputs fit the program's call contract; records the failure
// when they do not.
bool call_fits(const QProgram& program, const Tensor* inputs, std::size_t input_count,
               bool check_data) {
  auto fits = q_core::call_check::check_inputs(program.contract, as_backend(inputs), input_count,
                                               check_data);
  if (fits) return true;
  set_error(std::move(fits.error()));
  return false;
}

// Whether the program's intermediates for these inputs can be had on its
// device; records the refusal when they cannot. The inputs fit the contract.
bool intermediates_fit(const QProgram& program, const Tensor* inputs) {
  auto bytes = compiler::analysis::intermediate_memory::peak_bytes(
      program.memory,
      [inputs](std::size_t input, std::size_t dim) { return inputs[input].shape[dim]; });
  auto refusal = program.value.device() == backends::Device::Cuda
                     ? q_core::memory_check::refuse_device(bytes, program.value.library())
                     : q_core::memory_check::refuse_host(bytes);
  if (!refusal) return true;
  set_error(std::move(*refusal));
  return false;
}

// Whether an input the program reads has a zero extent (the inputs fit the
// contract, so each has the rank it is read with).
bool has_empty_input(const compiler::analysis::call_contract::CallContract& contract,
                     const Tensor* inputs) {
  for (std::size_t i = 0; i < contract.input_ranks.size(); ++i) {
    const auto& rank = contract.input_ranks[i];
    if (!rank) continue;
    for (std::size_t d = 0; d < *rank; ++d)
      if (inputs[i].shape[d] == 0) return true;
  }
  return false;
}

// Compiles for `device`; a GPU program also yields the launch geometry
// checked before each of its runs.
std::expected<Program, std::string> compile_for(backends::Device device, const Component& component,
                                                const q_core::Options& options,
                                                const compiler::pipeline::Observer& observer,
                                                std::vector<GpuLaunch>& launches,
                                                bool& device_present) {
  switch (device) {
    case backends::Device::Cpu:
      return backends::cpu::compile(component, options, observer);
    case backends::Device::Cuda: {
      auto compiled = backends::cuda::compile(component, options, observer);
      if (!compiled) return std::unexpected(std::move(compiled.error()));
      launches = std::move(compiled->launches);
      device_present = compiled->device;
      return std::move(compiled->program);
    }
  }
  std::abort();
}

// The options a caller asked for, or nothing with the failure recorded.
// Options whose work is not built yet are refused by name rather than
// silently ignored.
std::optional<q_core::Options> options_for(const QOptions* options) {
  auto read = q_core::read_options(options);
  if (!read) {
    set_error(std::move(read.error()));
    return std::nullopt;
  }
  if (read->threads > 1 && read->level != q_core::Level::Fast)
    return failed(fmt::format("options threads {} needs level Q_LEVEL_FAST", read->threads),
                  std::nullopt);
  return std::move(*read);
}

// What a compile, a rendering or a schedule choice is asked for: the
// component checked first, then the device, then the options; nothing with
// the failure recorded.
std::optional<std::pair<backends::Device, q_core::Options>> request_for(const QComponent* component,
                                                                        Device device,
                                                                        const QOptions* options) {
  if (component == nullptr) return failed("null component", std::nullopt);
  auto backend = device_from(device);
  if (!backend) {
    set_error(std::move(backend.error()));
    return std::nullopt;
  }
  auto chosen = options_for(options);
  if (!chosen) return std::nullopt;
  return std::pair{*backend, std::move(*chosen)};
}

// The component a compile works on: as written, or with automatic schedules
// in `holder` when the options ask for them.
const compiler::ir::component::Component& scheduled(
    const QComponent* component, backends::Device device, const q_core::Options& options,
    std::optional<compiler::ir::component::Component>& holder) {
  if (options.schedule != q_core::Schedule::Auto) return component->value;
  compiler::schedule::AutoOptions automatic;
  automatic.cuda = device == backends::Device::Cuda;
  automatic.fast = !automatic.cuda && options.level == q_core::Level::Fast;
  automatic.threads = std::max<std::uint32_t>(options.threads, 1);
  automatic.register_tiles = automatic.fast;
  // The fast tier's C is built with -march=native, for this machine.
  automatic.vector_floats = __builtin_cpu_supports("avx512f") ? 16 : 8;
  holder.emplace(compiler::schedule::autoschedule(component->value, automatic));
  return *holder;
}

// The device runtime for a GPU memory operation, or null with its failure
// recorded. Without a device every CUDA call of the runtime would end the
// process, so the operation is refused.
const backends::cuda::CudaRuntime* device_runtime() {
  auto runtime = backends::cuda::runtime();
  if (!runtime) {
    set_error(std::move(runtime.error()));
    return nullptr;
  }
  if (!runtime->get().device) return failed(backends::cuda::NO_DEVICE, nullptr);
  return &runtime->get();
}

// Releases the first `n` records' buffers and the array itself.
void free_outputs(OutputTensor* tensors, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::free(tensors[i].data);
    std::free(tensors[i].shape);
  }
  std::free(tensors);
}

// The product of `shape`, or nothing when it does not fit in a byte count
// of floats.
std::optional<std::size_t> element_count(const std::size_t* shape, std::size_t rank) {
  std::size_t len = 1;
  for (std::size_t d = 0; d < rank; ++d) {
    if (shape[d] != 0 && len > (std::size_t{1} << 62) / shape[d]) return std::nullopt;
    len *= shape[d];
  }
  return len;
}

}  // namespace

extern "C" {

QProgram* q_compile(const QComponent* component, Device device) noexcept {
  return q_compile_with(component, device, nullptr);
}

char* q_code(const QComponent* component, Device device) noexcept {
  return q_code_with(component, device, nullptr);
}

QProgram* q_compile_with(const QComponent* component, Device device,
                         const QOptions* options) noexcept {
  auto request = request_for(component, device, options);
  if (!request) return nullptr;
  const auto& [backend, chosen] = *request;
  std::optional<compiler::ir::component::Component> holder;
  const auto& source = scheduled(component, backend, chosen, holder);
  // The call contract and the intermediates are read off the very graph and
  // plan the program is built from (with automatic schedules, the scheduled
  // component's, which may fuse intermediates away).
  compiler::analysis::call_contract::CallContract contract;
  compiler::analysis::intermediate_memory::IntermediateMemory memory;
  compiler::pipeline::Observer observer;
  observer.node_graph = [&](const compiler::ir::node::NodeGraph& graph) {
    contract = compiler::analysis::call_contract::derive_call_contract(graph);
  };
  observer.exec_plan = [&](const compiler::ir::exec_plan::ExecPlan& plan) {
    memory = compiler::analysis::intermediate_memory::derive_intermediate_memory(plan);
  };
  std::vector<GpuLaunch> launches;
  bool device_present = true;
  auto program = compile_for(backend, source, chosen, observer, launches, device_present);
  if (!program) {
    set_error(std::move(program.error()));
    return nullptr;
  }
  return new QProgram{std::move(*program), std::move(contract), std::move(memory),
                      std::move(launches), device_present};
}

char* q_code_with(const QComponent* component, Device device, const QOptions* options) noexcept {
  auto request = request_for(component, device, options);
  if (!request) return nullptr;
  const auto& [backend, chosen] = *request;
  std::optional<compiler::ir::component::Component> holder;
  const auto& source = scheduled(component, backend, chosen, holder);
  auto text = backend == backends::Device::Cuda ? backends::cuda::render(source)
                                                : backends::cpu::render(source, chosen);
  if (!text) {
    set_error(std::move(text.error()));
    return nullptr;
  }
  if (text->find('\0') != std::string::npos) return failed("source contains interior NUL", nullptr);
  char* out = static_cast<char*>(std::malloc(text->size() + 1));
  if (out == nullptr) return failed("allocation failed", nullptr);
  std::memcpy(out, text->c_str(), text->size() + 1);
  return out;
}

QComponent* q_autoschedule(const QComponent* component, Device device,
                           const QOptions* options) noexcept {
  auto request = request_for(component, device, options);
  if (!request) return nullptr;
  const auto& [backend, chosen] = *request;
  q_core::Options automatic = chosen;
  automatic.schedule = q_core::Schedule::Auto;
  std::optional<compiler::ir::component::Component> holder;
  (void)scheduled(component, backend, automatic, holder);
  return new QComponent{std::move(*holder)};
}

int q_program_device(const QProgram* program) noexcept {
  if (program == nullptr) return failed("null program", 0);
  return static_cast<int>(program->value.device());
}

void q_program_free(QProgram* program) noexcept {
  delete program;
}

size_t q_output_count(const QProgram* program) noexcept {
  if (program == nullptr) return failed("null program", 0);
  return program->value.count()();
}

int q_output_ranks(const QProgram* program, size_t* ranks) noexcept {
  if (program == nullptr) return failed("null program", -1);
  if (ranks == nullptr) return failed("null ranks", -1);
  program->value.ranks()(ranks);
  return 0;
}

int q_output_shapes(const QProgram* program, const Tensor* inputs, size_t input_count,
                    size_t** shapes) noexcept {
  if (program == nullptr) return failed("null program", -1);
  if (inputs == nullptr && input_count != 0) return failed("null inputs", -1);
  if (shapes == nullptr) return failed("null shapes", -1);
  // Only extents are read here, so inputs may come without data.
  if (!call_fits(*program, inputs, input_count, false)) return -1;
  program->value.shapes()(as_backend(inputs), shapes);
  return 0;
}

OutputTensors q_exec(const QProgram* program, const Tensor* inputs, size_t input_count) noexcept {
  if (program == nullptr) return failed("null program", OutputTensors{nullptr, 0});
  if (inputs == nullptr && input_count != 0)
    return failed("null inputs", OutputTensors{nullptr, 0});
  if (!call_fits(*program, inputs, input_count, true)) return {nullptr, 0};
  const Program& p = program->value;
  // The outputs allocated here are host memory, which GPU kernels cannot
  // write to.
  if (p.device() == backends::Device::Cuda) {
    return failed(
        "q_exec cannot run a cuda program: its outputs would be host memory the GPU cannot "
        "address; use q_exec_into with outputs from q_alloc(Cuda, ...)",
        OutputTensors{nullptr, 0});
  }
  if (!intermediates_fit(*program, inputs)) return {nullptr, 0};
  const std::size_t n = p.count()();
  if (n == 0) {
    p.exec()(as_backend(inputs), nullptr);
    return {nullptr, 0};
  }

  // Every record starts zeroed so that a failure part way can release
  // exactly what was allocated.
  auto* records = static_cast<OutputTensor*>(std::calloc(n, sizeof(OutputTensor)));
  std::vector<std::size_t> ranks(n, 0);
  std::vector<std::size_t*> shapes(n, nullptr);
  std::vector<backends::TensorMut> views(n);
  auto fail = [&](std::string_view message) -> OutputTensors {
    if (records != nullptr) free_outputs(records, n);
    set_error(message);
    return {nullptr, 0};
  };
  if (records == nullptr) return fail("allocation failed");

  p.ranks()(ranks.data());
  for (std::size_t i = 0; i < n; ++i) {
    records[i].rank = ranks[i];
    if (ranks[i] == 0) continue;
    records[i].shape = static_cast<std::size_t*>(std::calloc(ranks[i], sizeof(std::size_t)));
    if (records[i].shape == nullptr) return fail("allocation failed");
    shapes[i] = records[i].shape;
  }
  p.shapes()(as_backend(inputs), shapes.data());
  for (std::size_t i = 0; i < n; ++i) {
    auto len = element_count(records[i].shape, records[i].rank);
    if (!len) return fail("allocation size overflow");
    records[i].len = *len;
    // An empty output has no elements to hold: its data stays null.
    if (*len != 0) {
      records[i].data = static_cast<float*>(std::calloc(*len, sizeof(float)));
      if (records[i].data == nullptr) return fail("allocation failed");
    }
    views[i] = backends::TensorMut{records[i].data, records[i].shape, records[i].rank};
  }
  p.exec()(as_backend(inputs), views.data());
  return {records, n};
}

int q_exec_into(const QProgram* program, const Tensor* inputs, size_t input_count,
                TensorMut* outputs, size_t output_count) noexcept {
  if (program == nullptr) return failed("null program", -1);
  if (inputs == nullptr && input_count != 0) return failed("null inputs", -1);
  if (output_count != program->value.count()()) return failed("wrong output count", -1);
  if (outputs == nullptr && output_count != 0) return failed("null outputs", -1);
  if (!call_fits(*program, inputs, input_count, true)) return -1;
  auto* out = reinterpret_cast<backends::TensorMut*>(outputs);
  if (auto fits = q_core::call_check::check_outputs(program->value, as_backend(inputs), out);
      !fits) {
    set_error(std::move(fits.error()));
    return -1;
  }
  if (program->value.device() == backends::Device::Cuda) {
    // The generated code would end the process on a launch it cannot make,
    // and on its first CUDA call without a device. An input with a zero
    // extent is refused whether or not a launch dimension comes from it: an
    // intermediate laid out over that extent would ask CUDA for 0 bytes,
    // which it may refuse, and then the process ends.
    if (has_empty_input(program->contract, inputs))
      return failed(compiler::backends::cuda::kEmptyTensors, -1);
    if (auto message = compiler::backends::cuda::check_launches(
            program->launches,
            [inputs](std::size_t input, std::size_t dim) { return inputs[input].shape[dim]; }))
      return failed(*message, -1);
    if (!program->device) return failed(backends::cuda::NO_DEVICE, -1);
  }
  if (!intermediates_fit(*program, inputs)) return -1;
  program->value.exec()(as_backend(inputs), out);
  return 0;
}

void q_outputs_free(OutputTensor* tensors, size_t count) noexcept {
  if (tensors == nullptr || count == 0) return;
  free_outputs(tensors, count);
}

float* q_alloc(Device device, size_t len) noexcept {
  auto backend = device_from(device);
  if (!backend) {
    set_error(std::move(backend.error()));
    return nullptr;
  }
  if (len > (std::size_t{1} << 62) - 1) return failed("allocation size overflow", nullptr);
  if (*backend == backends::Device::Cuda) {
    const auto* runtime = device_runtime();
    if (runtime == nullptr) return nullptr;
    // CUDA rejects an empty allocation; one element keeps the pointer valid.
    float* data = runtime->alloc(len == 0 ? 1 : len);
    if (data == nullptr) set_error(std::string_view("allocation failed"));
    return data;
  }
  auto* data = static_cast<float*>(std::malloc(len == 0 ? 1 : len * sizeof(float)));
  if (data == nullptr) set_error(std::string_view("allocation failed"));
  return data;
}

void q_free(Device device, float* data) noexcept {
  if (data == nullptr) return;
  auto backend = device_from(device);
  if (!backend) {
    set_error(std::move(backend.error()));
    return;
  }
  if (*backend == backends::Device::Cuda) {
    if (const auto* runtime = device_runtime()) runtime->free(data);
    return;
  }
  std::free(data);
}

int q_copy(Device dst_device, float* dst, Device src_device, const float* src,
           size_t len) noexcept {
  if (len == 0) return 0;
  if (dst == nullptr || src == nullptr) return failed("null copy pointer", -1);
  std::array<backends::Device, 2> devices{};
  for (std::size_t k = 0; k < 2; ++k) {
    auto backend = device_from(k == 0 ? dst_device : src_device);
    if (!backend) {
      set_error(std::move(backend.error()));
      return -1;
    }
    devices[k] = *backend;
  }
  if (devices[0] == backends::Device::Cuda || devices[1] == backends::Device::Cuda) {
    const auto* runtime = device_runtime();
    if (runtime == nullptr) return -1;
    if (devices[1] == backends::Device::Cpu) {
      runtime->copy_from_host(dst, src, len);
    } else if (devices[0] == backends::Device::Cpu) {
      runtime->copy_to_host(dst, src, len);
    } else {
      runtime->copy(dst, src, len);
    }
    return 0;
  }
  // memmove: overlapping ranges within one buffer are a defined copy.
  std::memmove(dst, src, len * sizeof(float));
  return 0;
}

}  // extern "C"
