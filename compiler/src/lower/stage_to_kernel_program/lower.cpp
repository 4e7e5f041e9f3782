#include "lower/stage_to_kernel_program.h"
#include "outcome.h"

#include <fmt/format.h>
#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "ir/defect.h"
#include "lower/stage_to_kernel_program/builder.h"

namespace compiler::lower::stage_to_kernel_program {

namespace ks = ir::kernel_program;
namespace st = ir::stage;
using ir::graph::InputSource;
using ir::graph::NodeSource;

namespace {

// The stage program is validated and buffers get their sources as kernels
// are built in graph order, so a buffer without one is our fault.
[[noreturn]] void defect(const std::string& message) {
  ir::defect("lowering to a kernel program", message);
}

std::vector<ks::BufferDim> buffer_shape(const Builder& builder, const st::ProgramShape& shape) {
  std::vector<ks::BufferDim> dims;
  for (const st::ShapeDim& dim : shape.dims)
    dims.push_back(ks::BufferDim{builder.input_buffers.at(dim.input), dim.dim});
  return dims;
}

// The storage dimensions of stage `j`'s buffer `id`, from its output layout.
Outcome<ks::BufferLayout> stage_buffer_layout(const Builder& builder, const Stage& stage,
                                              BufferId id) {
  ks::BufferLayout layout;
  for (const st::LayoutDim& dim : stage.output.layout.dims) {
    // The extent kind the dimension stores and the index it covers.
    auto stored = std::visit(
        overloaded{
            [](const st::SemanticDim& semantic) -> Outcome<std::pair<ExtentKind, Index>> {
              return std::pair<ExtentKind, Index>{ir::common::Semantic{}, semantic.index};
            },
            [&](const st::SingleDim& single) { return builder.stage_axis(stage, single.axis); },
        },
        dim);
    if (!stored) return std::unexpected(stored.error());
    auto& [kind, x] = *stored;
    auto position = position_of(stage.output.indexes, x);
    if (!position) return fail(fmt::format("index {} is not present in output shape", x));
    layout.dims.push_back(KExtent{id, *position, std::move(kind)});
  }
  return layout;
}

// Buffers a kernel body reads and writes, by the kinds of its statements.
struct BufferUses {
  std::set<BufferId> reads;
  std::set<BufferId> writes;

  void read_expr(const KExpr& expr) {
    std::visit(
        [&](const auto& e) {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, KExpr::Read>) {
            reads.insert(e.access.buffer);
          } else if constexpr (std::is_same_v<E, KExpr::Unary>) {
            read_expr(*e.operand);
          } else {
            read_expr(*e.lhs);
            read_expr(*e.rhs);
          }
        },
        expr.value);
  }

  void collect(const std::vector<KAction>& actions) {
    for (const KAction& action : actions) {
      std::visit(
          [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, KAction::Loop>) {
              reads.insert(a.extent.source);
              collect(a.body.actions);
            } else if constexpr (std::is_same_v<A, KAction::Init>) {
              writes.insert(a.write.buffer);
            } else if constexpr (std::is_same_v<A, KAction::Compute>) {
              writes.insert(a.write.buffer);
              for (const KAccess& r : a.reads) reads.insert(r.buffer);
            } else if constexpr (std::is_same_v<A, KAction::Snapshot>) {
              writes.insert(a.write.buffer);
              reads.insert(a.read.buffer);
            } else {
              writes.insert(a.write.buffer);
              read_expr(a.factor);
            }
          },
          action.value);
    }
  }
};

// Gives a program output a buffer of its own holding a copy of buffer
// `from`: an Output buffer with `from`'s shape and storage layout, written
// by a new kernel that copies it element by element in storage order (one
// parallel loop per storage dimension around a one-operand Add, which is the
// plain value). Used for outputs that are program inputs and for a value
// named by a second output, so that every program output is a distinct
// tensor some kernel fills. Returns the new buffer.
Outcome<BufferId> add_copy(Builder& builder, BufferId from) {
  const std::optional<Source> source = builder.sources[from.value];
  if (!source) defect(fmt::format("program output buffer {} has no graph source", from.value));
  const BufferId id{builder.buffers.size()};
  const ks::Buffer& original = builder.buffers[from.value];
  ks::Buffer buffer{original.shape, original.layout, ks::BufferKind::Output, ks::Storage::Global};
  std::vector<ks::Iter> indexes;
  for (std::size_t d = 0; d < buffer.layout.dims.size(); ++d) {
    if (buffer.layout.dims[d].source == from) buffer.layout.dims[d].source = id;
    indexes.push_back(ks::Iter{ks::Iter::Loop{d}});
  }
  const std::vector<KExtent> extents = original.layout.dims;
  builder.buffers.push_back(std::move(buffer));

  std::vector<KAction> body = {
      KAction{KAction::Compute{KAccess{indexes, id}, {KAccess{indexes, from}}, Op::Add}}};
  for (std::size_t d = extents.size(); d-- > 0;) {
    body = {
        KAction{KAction::Loop{ks::Block<BufferId>{std::move(body)}, extents[d], d, true, false}}};
  }
  ir::graph::Node<ks::Kernel> node;
  node.value.reads = {from};
  node.value.writes = {id};
  node.value.body.actions = std::move(body);
  node.inputs = {*source};
  node.output_count = 1;
  builder.sources.push_back(Source{NodeSource{builder.kernels.size(), 0}});
  builder.kernels.push_back(std::move(node));
  return id;
}

// The most bytes of kernel-local tiles one buffer may put on the stack.
constexpr std::size_t kStackBudgetBytes = 16 * 1024;

// Whether every storage dimension of `layout` is a constant tile level (none
// at all is one element) and the tile's floats fit in kStackBudgetBytes.
bool fits_stack_budget(const ks::BufferLayout& layout) {
  std::size_t elements = 1;
  for (const KExtent& extent : layout.dims) {
    const auto* split = std::get_if<ir::common::Split>(&extent.kind);
    if (split == nullptr) return false;
    if (split->factor != 0 && elements > kStackBudgetBytes / sizeof(float) / split->factor)
      return false;
    elements *= split->factor;
  }
  return elements <= kStackBudgetBytes / sizeof(float);
}

std::string placement_text(const Placement& placement) {
  return std::visit(
      overloaded{
          [](const Before& before) {
            return fmt::format("consumer axis {} before site", before.axis);
          },
          [](const After& after) { return fmt::format("consumer axis {} after site", after.axis); },
      },
      placement);
}

// The stage program's shapes match its graph, and the graph is sound.
Outcome<void> check_program(const st::StageProgram& program) {
  const auto& graph = program.graph;
  if (program.input_shapes.size() != graph.inputs.size())
    return fail(fmt::format("stage program has {} input shapes for {} graph inputs",
                            program.input_shapes.size(), graph.inputs.size()));
  if (program.stage_shapes.size() != graph.nodes.size())
    return fail(fmt::format("stage program has {} node shapes for {} graph nodes",
                            program.stage_shapes.size(), graph.nodes.size()));
  return {};
}

// One buffer per program input, then one per stage.
Outcome<void> add_buffers(Builder& builder) {
  const st::StageProgram& program = builder.program;
  const auto& graph = program.graph;
  for (std::size_t k = 0; k < graph.inputs.size(); ++k) {
    const BufferId id{builder.buffers.size()};
    builder.input_buffers.push_back(id);
    builder.sources.push_back(Source{InputSource{k}});
    ks::Buffer buffer{{}, {}, ks::BufferKind::Input, ks::Storage::Global};
    buffer.shape = buffer_shape(builder, program.input_shapes[k]);
    for (std::size_t d = 0; d < buffer.shape.size(); ++d)
      buffer.layout.dims.push_back(KExtent{id, d, ir::common::Semantic{}});
    builder.buffers.push_back(std::move(buffer));
  }
  for (std::size_t j = 0; j < graph.nodes.size(); ++j) {
    const BufferId id{builder.buffers.size()};
    builder.stage_buffers.push_back(id);
    builder.sources.push_back(std::nullopt);
    const bool is_output =
        std::any_of(graph.outputs.begin(), graph.outputs.end(), [&](const Source& s) {
          const auto* node = std::get_if<NodeSource>(&s);
          return node != nullptr && node->node == j;
        });
    ks::Buffer buffer{{},
                      {},
                      is_output ? ks::BufferKind::Output : ks::BufferKind::Intermediate,
                      ks::Storage::Global};
    buffer.shape = buffer_shape(builder, program.stage_shapes[j]);
    auto layout = stage_buffer_layout(builder, graph.nodes[j].value, id);
    if (!layout) return fail(fmt::format("stage {} output layout {}", j, layout.error()));
    buffer.layout = std::move(*layout);
    builder.buffers.push_back(std::move(buffer));
  }
  return {};
}

// The buffer each program output names.
Outcome<std::vector<BufferId>> output_buffers(const Builder& builder) {
  std::vector<BufferId> outputs;
  for (const Source& source : builder.program.graph.outputs) {
    auto id = builder.source_buffer(source);
    if (!id) return std::unexpected(id.error());
    outputs.push_back(*id);
  }
  return outputs;
}

// Stages fused into a consumer through a compute site: they get no kernel
// of their own.
std::set<std::size_t> fused_stages(const st::StageGraph& graph) {
  std::set<std::size_t> fused;
  for (const auto& node : graph.nodes) {
    for (std::size_t j = 0; j < node.value.inputs.size() && j < node.inputs.size(); ++j) {
      const auto* source = std::get_if<NodeSource>(&node.inputs[j]);
      if (node.value.inputs[j].compute && source != nullptr && source->output == 0)
        fused.insert(source->node);
    }
  }
  return fused;
}

// The buffers a kernel writes and reads, in the order it first wrote or
// touched them, from what its body does.
ks::Kernel kernel_buffers(const Builder& builder, const KernelBuilder& kernel,
                          const std::vector<KAction>& actions) {
  BufferUses uses;
  uses.collect(actions);
  // A stage merged into an identical one is represented by that one's
  // buffer.
  auto represent = [&](const std::set<BufferId>& ids) {
    std::set<BufferId> out;
    for (BufferId id : ids) {
      auto it = std::find(builder.stage_buffers.begin(), builder.stage_buffers.end(), id);
      if (it == builder.stage_buffers.end()) {
        out.insert(id);
        continue;
      }
      const auto stage = static_cast<std::size_t>(it - builder.stage_buffers.begin());
      out.insert(builder.stage_buffers[kernel.representative(stage)]);
    }
    return out;
  };
  uses.reads = represent(uses.reads);
  uses.writes = represent(uses.writes);

  ks::Kernel result;
  for (BufferId id : kernel.written()) {
    if (uses.writes.contains(id)) result.writes.push_back(id);
  }
  for (BufferId id : kernel.touched()) {
    if (uses.reads.contains(id) && !uses.writes.contains(id) &&
        std::find(result.reads.begin(), result.reads.end(), id) == result.reads.end())
      result.reads.push_back(id);
  }
  return result;
}

// The kernel of root stage `i` and every stage fused into it.
Outcome<void> add_kernel(Builder& builder, std::size_t i) {
  KernelBuilder kernel(builder, i);
  auto emitted = kernel.emit_stage(i, AxisMap{});
  if (!emitted) return std::unexpected(emitted.error());
  if (!emitted->hoisted.empty())
    return fail(fmt::format("stage {} left fused actions hoisted to unavailable {}", i,
                            placement_text(emitted->hoisted.front().placement)));
  if (!emitted->corrections.empty())
    return fail("online reduction correction reached root without an accumulator");

  ks::Kernel result = kernel_buffers(builder, kernel, emitted->actions);
  ir::graph::Node<ks::Kernel> node;
  for (BufferId id : result.reads) {
    const auto& source = builder.sources[id.value];
    if (!source) defect(fmt::format("kernel read buffer {} has no graph source", id.value));
    node.inputs.push_back(*source);
  }
  const std::size_t index = builder.kernels.size();
  for (std::size_t j = 0; j < result.writes.size(); ++j)
    builder.sources[result.writes[j].value] = Source{NodeSource{index, j}};
  node.output_count = result.writes.size();
  result.body.actions = std::move(emitted->actions);
  node.value = std::move(result);
  builder.kernels.push_back(std::move(node));
  return {};
}

// Copies, after the stage kernels, in output order: every output that is a
// program input (an input named by two outputs gets two copies), and every
// later output that names the same stage as an earlier one.
// An input's rank is only known from the expressions that read it, so an
// input that reaches an output unread has no shape to copy: compiling it
// would silently produce a rank-0 program.
Outcome<void> add_output_copies(Builder& builder, std::vector<BufferId>& outputs) {
  const auto& graph = builder.program.graph;
  auto read_by_some_stage = [&](std::size_t k) {
    for (const auto& node : graph.nodes) {
      for (const Source& s : node.inputs) {
        const auto* in = std::get_if<InputSource>(&s);
        if (in != nullptr && in->index == k) return true;
      }
    }
    return false;
  };
  std::set<BufferId> claimed;
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    const auto* input = std::get_if<InputSource>(&graph.outputs[o]);
    if (input != nullptr && !read_by_some_stage(input->index)) {
      return fail(fmt::format(
          "output {} passes input {} through, but no expression reads it, so its rank is unknown",
          o, input->index));
    }
    if (input == nullptr && claimed.insert(outputs[o]).second) continue;
    auto copy = add_copy(builder, outputs[o]);
    if (!copy) return std::unexpected(copy.error());
    outputs[o] = *copy;
  }
  return {};
}

// Intermediates used by one kernel and stored in constant-size tiles live
// inside that kernel, on the stack of whichever thread runs it, so only
// tiles within the stack budget do; larger ones stay on the heap.
void localise_intermediates(Builder& builder) {
  std::vector<std::set<std::size_t>> users(builder.buffers.size());
  for (std::size_t k = 0; k < builder.kernels.size(); ++k) {
    const ks::Kernel& kernel = builder.kernels[k].value;
    for (BufferId id : kernel.reads) users[id.value].insert(k);
    for (BufferId id : kernel.writes) users[id.value].insert(k);
  }
  for (std::size_t b = 0; b < builder.buffers.size(); ++b) {
    ks::Buffer& buffer = builder.buffers[b];
    if (buffer.kind == ks::BufferKind::Intermediate && users[b].size() == 1 &&
        fits_stack_budget(buffer.layout))
      buffer.storage = ks::Storage::Local;
  }
}

// The kernel program the builder holds, with `outputs` as its outputs.
Outcome<ks::KernelProgram> finish(Builder& builder, std::vector<BufferId> outputs) {
  std::vector<Source> graph_outputs;
  for (BufferId id : outputs) {
    const auto& source = builder.sources[id.value];
    if (!source) defect(fmt::format("program output buffer {} has no graph source", id.value));
    graph_outputs.push_back(*source);
  }
  ks::KernelProgram result;
  result.buffers = std::move(builder.buffers);
  result.outputs = std::move(outputs);
  result.graph.inputs = builder.program.graph.inputs;
  result.graph.nodes = std::move(builder.kernels);
  result.graph.outputs = std::move(graph_outputs);
  return result;
}

Outcome<ks::KernelProgram> lower(const st::StageProgram& program,
                                 std::vector<std::size_t> stage_exprs) {
  if (auto r = check_program(program); !r) return std::unexpected(r.error());
  Builder builder(program);
  builder.stage_exprs = std::move(stage_exprs);
  if (auto r = add_buffers(builder); !r) return std::unexpected(r.error());
  auto outputs = output_buffers(builder);
  if (!outputs) return std::unexpected(outputs.error());
  const std::set<std::size_t> fused = fused_stages(program.graph);
  for (std::size_t i = 0; i < program.graph.nodes.size(); ++i) {
    if (fused.contains(i)) continue;
    if (auto r = add_kernel(builder, i); !r) return std::unexpected(r.error());
  }
  if (auto r = add_output_copies(builder, *outputs); !r) return std::unexpected(r.error());
  localise_intermediates(builder);
  auto result = finish(builder, std::move(*outputs));
  if (!result) return std::unexpected(result.error());
  return result;
}

}  // namespace

Outcome<BufferId> Builder::source_buffer(const Source& source) const {
  return std::visit(
      overloaded{
          [&](const InputSource& input) -> Outcome<BufferId> {
            if (input.index >= input_buffers.size())
              return fail(fmt::format("source references nonexistent input {}", input.index));
            return input_buffers[input.index];
          },
          [&](const NodeSource& node) -> Outcome<BufferId> {
            if (node.output != 0)
              return fail(fmt::format("source references output {}", node.output));
            if (node.node >= stage_buffers.size())
              return fail(fmt::format("source references nonexistent stage {}", node.node));
            return stage_buffers[node.node];
          },
      },
      source);
}

Outcome<std::pair<ExtentKind, Index>> Builder::stage_axis(const Stage& stage,
                                                          const st::AxisRef& ref) const {
  using Result = Outcome<std::pair<ExtentKind, Index>>;
  return std::visit(
      overloaded{
          [](const st::ConsumerRef& consumer) -> Result {
            return fail(fmt::format("consumer axis {} cannot define buffer layout", consumer.axis));
          },
          [&](const st::LocalRef& local) -> Result {
            if (local.axis >= stage.axes.size())
              return fail(fmt::format("axis {} does not exist", local.axis));
            const auto* axis = std::get_if<st::Local>(&stage.axes[local.axis]);
            if (axis == nullptr) return fail(fmt::format("axis {} is pruned", local.axis));
            return std::pair{axis->extent, axis->index};
          },
      },
      ref);
}

Outcome<ks::KernelProgram, LowerError> lower_stage_program_to_kernel_program(
    const st::StageProgram& program) {
  return lower_stage_program_to_kernel_program(program, {});
}

Outcome<ks::KernelProgram, LowerError> lower_stage_program_to_kernel_program(
    const st::StageProgram& program, std::vector<std::size_t> stage_exprs) {
  auto result = lower(program, std::move(stage_exprs));
  if (!result) return std::unexpected(LowerError{std::move(result.error())});
  return std::move(*result);
}

}  // namespace compiler::lower::stage_to_kernel_program
