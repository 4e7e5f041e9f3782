/*
 * Renders a lowered program as a Graphviz dot graph. First, derive builds Facts that link each
 * stage back to the component's expression leaves through the node graph. Facts also mark which
 * stages are computed inside a consumer and give every stage a kernel number. Printer then writes
 * the input ellipses, one cluster per kernel with its stage boxes and a loop-nest note, and the
 * output and intermediate buffer nodes. The edges come last. Labels name stages by their
 * expression and loops by that expression's letters, falling back to numeric names such as "stage
 * 3" or "a1" wherever the link cannot be made.
 */
#include "quarn/dot.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ir/common.h"
#include "ir/print_kernel_program.h"
#include "visit.h"

namespace quarn_tool::dot {

namespace {

namespace ir = compiler::ir;
using ir::expr::Expr;
using ir::graph::InputSource;
using ir::graph::NodeSource;

// ------------------------------------------------------------ source text

std::string pattern_text(const ir::expr::Pattern& pattern) {
  // An empty pattern, a scalar, is printed as "."; otherwise each letter is narrowed to char.
  if (pattern.empty()) return ".";
  std::string text;
  for (char32_t c : pattern) text += static_cast<char>(c);
  return text;
}

// For splits i:[4] and j:[2] with order i j this gives " | i:4, j:2 | i j". With no splits it
// gives " | | i j", so no space doubles up.
std::string schedule_text(const Expr& expr) {
  std::vector<std::string> splits;
  for (const auto& split : expr.splits)
    splits.push_back(
        fmt::format("{}:{}", static_cast<char>(split.axis), fmt::join(split.factors, ":")));
  struct Item {
    // An axis part prints its letter followed by one prime per level, for example "i''".
    std::string operator()(const ir::expr::AxisPart& part) const {
      return std::string(1, static_cast<char>(part.axis)) + std::string(part.primes, '\'');
    }
    std::string operator()(const ir::expr::Compute& compute) const {
      return std::to_string(compute.operand);
    }
    std::string operator()(const ir::expr::OutputInit&) const { return "!"; }
  };
  std::vector<std::string> order;
  for (const auto& item : expr.order) order.push_back(std::visit(Item{}, item));
  std::string text = fmt::format(" | {}", fmt::join(splits, ", "));
  // A space comes before the second '|' only when splits were written, which avoids " |  |".
  text += splits.empty() ? "|" : " |";
  if (!order.empty()) text += fmt::format(" {}", fmt::join(order, " "));
  return text;
}

// The expression as it would be written.
std::string expr_text(const Expr& expr) {
  const std::string_view token = ir::common::op_token(expr.op);
  std::string text;
  if (expr.inputs.size() == 2) {
    text =
        fmt::format("{} {} {}", pattern_text(expr.inputs[0]), token, pattern_text(expr.inputs[1]));
  } else if (!expr.inputs.empty()) {
    text = fmt::format("{}{}", expr.op == ir::common::Op::Add ? "" : token,
                       pattern_text(expr.inputs[0]));
  }
  text += " ~ " + pattern_text(expr.output);
  if (!expr.splits.empty() || !expr.order.empty()) text += schedule_text(expr);
  return text;
}

// The letter of each index of an expression's node: output letters first,
// then the letters that occur only in inputs, in order of appearance.
std::vector<char> index_letters(const Expr& expr) {
  std::vector<char> letters;
  auto add = [&](const ir::expr::Pattern& pattern) {
    for (char32_t c : pattern) {
      if (std::ranges::find(letters, static_cast<char>(c)) == letters.end())
        letters.push_back(static_cast<char>(c));
    }
  };
  add(expr.output);
  for (const auto& input : expr.inputs) add(input);
  return letters;
}

// One expression leaf: its number in messages ("expr N") and its value.
struct Leaf {
  // number counts leaves in tree order. expr points into the component, which must outlive the
  // leaf.
  std::size_t number = 0;
  const Expr* expr = nullptr;
};

// The leaves in node-graph order: tree order, except that a composition
// puts the nodes of its second part (which runs first) before its first.
void collect_leaves(const ir::component::Component& component, std::size_t& counter,
                    std::vector<Leaf>& out) {
  namespace c = ir::component;
  struct Visitor {
    std::size_t& counter;
    std::vector<Leaf>& out;
    void operator()(const c::Identity&) const {}
    void operator()(const Expr& expr) const { out.push_back({counter++, &expr}); }
    void two(const c::Component& first, const c::Component& second) const {
      collect_leaves(first, counter, out);
      collect_leaves(second, counter, out);
    }
    void operator()(const c::Compose& compose) const {
      std::vector<Leaf> first;
      collect_leaves(*compose.first, counter, first);
      collect_leaves(*compose.second, counter, out);
      out.insert(out.end(), first.begin(), first.end());
    }
    void operator()(const c::Chain& chain) const { two(*chain.first, *chain.second); }
    void operator()(const c::Fanout& fanout) const { two(*fanout.first, *fanout.second); }
    void operator()(const c::Pair& pair) const { two(*pair.first, *pair.second); }
    void operator()(const c::Swap& swap) const { collect_leaves(*swap.inner, counter, out); }
    void operator()(const c::BindInput& bind) const { collect_leaves(*bind.inner, counter, out); }
  };
  // Identity adds no leaf; Swap and BindInput only pass through to their inner component.
  std::visit(Visitor{counter, out}, component.node);
}

// ------------------------------------------------------------ structure

// A label for dot: quotes and backslashes escaped, every line left-justified.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\l";
      continue;
    }
    out += c;
  }
  if (!text.empty() && text.back() != '\n') out += "\\l";
  return out + "\"";
}

// Each result dimension is printed as the program-input dimension it equals, for example "[in0.1,
// in1.0]".
std::string shape_text(const std::vector<ir::stage::ShapeDim>& dims) {
  std::vector<std::string> parts;
  for (const auto& dim : dims) parts.push_back(fmt::format("in{}.{}", dim.input, dim.dim));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

// What the printer knows about the program, derived once.
struct Facts {
  std::vector<Leaf> leaves;                      // by node
  std::vector<std::optional<std::size_t>> node;  // by stage: its node
  std::vector<bool> fused;                       // by stage: computed inside a consumer
  std::vector<std::size_t> kernel;               // by stage
  std::vector<std::size_t> roots;                // by kernel: its root stage
};

// Stage s was built from node n; its operands follow n's edges one to one.
void map_stage(const Lowering& l, std::size_t s, std::size_t n, Facts& facts) {
  if (s >= facts.node.size() || facts.node[s] || n >= l.graph.nodes.size()) return;
  facts.node[s] = n;
  const auto& stage_edges = l.stages.graph.nodes[s].inputs;
  const auto& node_edges = l.graph.nodes[n].inputs;
  for (std::size_t j = 0; j < stage_edges.size() && j < node_edges.size(); ++j) {
    const auto* from_stage = std::get_if<NodeSource>(&stage_edges[j]);
    const auto* from_node = std::get_if<NodeSource>(&node_edges[j]);
    if (from_stage && from_node) map_stage(l, from_stage->node, from_node->node, facts);
  }
}

Facts derive(const Lowering& l) {
  Facts facts;
  std::size_t counter = 0;
  collect_leaves(l.component, counter, facts.leaves);
  const std::size_t count = l.stages.graph.nodes.size();
  facts.node.assign(count, std::nullopt);
  // Outputs are paired by position, up to the shorter of the two output lists.
  for (std::size_t o = 0; o < l.stages.graph.outputs.size() && o < l.graph.outputs.size(); ++o) {
    const auto* stage = std::get_if<NodeSource>(&l.stages.graph.outputs[o]);
    const auto* node = std::get_if<NodeSource>(&l.graph.outputs[o]);
    if (stage && node) map_stage(l, stage->node, node->node, facts);
  }
  facts.fused.assign(count, false);
  // A producer is fused when any consumer has a compute site on the operand that reads it.
  for (const auto& stage : l.stages.graph.nodes) {
    for (std::size_t j = 0; j < stage.inputs.size(); ++j) {
      const auto* from = std::get_if<NodeSource>(&stage.inputs[j]);
      if (from && j < stage.value.inputs.size() && stage.value.inputs[j].compute)
        facts.fused[from->node] = true;
    }
  }
  // One kernel per stage not computed inside another, in stage order; a
  // fused stage belongs to its consumer's kernel, and consumers come later.
  facts.kernel.assign(count, 0);
  // Kernels are numbered by the position of their root in this ascending list of unfused stages.
  for (std::size_t s = 0; s < count; ++s) {
    if (!facts.fused[s]) facts.roots.push_back(s);
  }
  // Walking backwards gives each consumer its kernel before its fused producers are visited, and
  // those producers inherit it. Example: stage 0 is fused into stage 1 and stage 2 is unfused, so
  // roots = [1, 2]. Then s = 2 → kernel 1, s = 1 → kernel 0 and stage 0 → kernel 0.
  for (std::size_t s = count; s-- > 0;) {
    if (!facts.fused[s])
      facts.kernel[s] =
          static_cast<std::size_t>(std::ranges::find(facts.roots, s) - facts.roots.begin());
    const auto& stage = l.stages.graph.nodes[s];
    for (std::size_t j = 0; j < stage.inputs.size(); ++j) {
      const auto* from = std::get_if<NodeSource>(&stage.inputs[j]);
      if (from && stage.value.inputs[j].compute) facts.kernel[from->node] = facts.kernel[s];
    }
  }
  return facts;
}

// ------------------------------------------------------------ printing

class Printer {
 public:
  // The facts are derived once here. The Printer keeps a reference to the lowering, which must
  // outlive it.
  explicit Printer(const Lowering& l) : l_(l), facts_(derive(l)) {}

  // Sections are emitted in a fixed order, so nodes are declared before the edges that refer to
  // them.
  std::string render() {
    out_ += "digraph quarn {\n";
    out_ += "  node [shape=box, fontname=\"monospace\", fontsize=10];\n";
    out_ += "  edge [fontname=\"monospace\", fontsize=9];\n";
    print_inputs();
    for (std::size_t k = 0; k < facts_.roots.size(); ++k) print_kernel(k);
    print_buffers();
    print_edges();
    out_ += "}\n";
    return std::move(out_);
  }

 private:
  // Returns null when the stage has no node or its node has no leaf, for example a node added
  // during lowering.
  const Expr* expr_of(std::size_t stage) const {
    const auto node = facts_.node[stage];
    if (!node || *node >= facts_.leaves.size()) return nullptr;
    return facts_.leaves[*node].expr;
  }

  // Example label: "expr 0: ij ~ i" on the first line, then "result [in0.0]", or "computed inside
  // its consumer" for a fused stage.
  std::string stage_label(std::size_t s) const {
    const auto node = facts_.node[s];
    std::string text;
    if (const Expr* expr = expr_of(s)) {
      text = fmt::format("expr {}: {}\n", facts_.leaves[*node].number, expr_text(*expr));
    } else {
      text = fmt::format("stage {}\n", s);
    }
    const auto& dims = l_.stages.stage_shapes[s].dims;
    text += facts_.fused[s] ? "computed inside its consumer\n"
                            : fmt::format("result {}\n", shape_text(dims));
    return text;
  }

  // The loop of consumer stage s at `site`, with the consumer's letters.
  std::string site_text(std::size_t s, const ir::stage::Site& site) const {
    const auto* at = std::get_if<ir::stage::At>(&site);
    if (at == nullptr) return "before all loops";
    const auto& axes = l_.stages.graph.nodes[s].value.axes;
    if (at->axis >= axes.size()) return fmt::format("in loop a{}", at->axis);
    const auto index = ir::stage::axis_index(axes[at->axis]);
    std::size_t level = 0;
    if (const auto* split = std::get_if<ir::common::Split>(&ir::stage::axis_extent(axes[at->axis])))
      level = split->level;
    const Expr* expr = expr_of(s);
    if (expr == nullptr) return fmt::format("in loop a{}", at->axis);
    const auto letters = index_letters(*expr);
    if (index >= letters.size()) return fmt::format("in loop a{}", at->axis);
    return fmt::format("in loop {}{}", letters[index], std::string(level, '\''));
  }

  // The first ids are the program inputs. Output buffers are checked next, so an output keeps its
  // "outN" name even inside the stage range. Then one "tN" per stage, and any id beyond those is a
  // snapshot. With 2 inputs and 3 stages, id 3 is "t1" unless it is an output, and id 5 is
  // "snap5".
  std::string buffer_name(ir::kernel_program::BufferId id) const {
    const std::size_t inputs = l_.stages.graph.inputs.size();
    const std::size_t stages = l_.stages.graph.nodes.size();
    if (id.value < inputs) return fmt::format("in{}", id.value);
    const auto output = std::ranges::find(l_.kernels.outputs, id);
    if (output != l_.kernels.outputs.end())
      return fmt::format("out{}", output - l_.kernels.outputs.begin());
    if (id.value < inputs + stages) return fmt::format("t{}", id.value - inputs);
    return fmt::format("snap{}", id.value);
  }

  // A loop's extent through the program inputs: `in0.1`, `ceil(in0.1/4)`, `4`.
  std::string extent_text(const ir::common::Extent<ir::kernel_program::BufferId>& extent) const {
    std::string dim = fmt::format("{}.{}", buffer_name(extent.source), extent.dim);
    const auto& buffers = l_.kernels.buffers;
    if (extent.source.value < buffers.size() &&
        extent.dim < buffers[extent.source.value].shape.size()) {
      const auto& source = buffers[extent.source.value].shape[extent.dim];
      dim = fmt::format("{}.{}", buffer_name(source.buffer), source.dim);
    }
    struct Visitor {
      const std::string& dim;
      std::string operator()(const ir::common::Semantic&) const { return dim; }
      std::string operator()(const ir::common::Split& split) const {
        return std::to_string(split.factor);
      }
      std::string operator()(const ir::common::Base& base) const {
        std::size_t product = 1;
        for (std::size_t factor : base.factors) product *= factor;
        return fmt::format("ceil({}/{})", dim, product);
      }
    };
    return std::visit(Visitor{dim}, extent.kind);
  }

  // One line per loop and statement, loops indented by two more spaces.
  void print_loops(std::string& out,
                   const ir::kernel_program::Block<ir::kernel_program::BufferId>& block,
                   std::size_t depth) const {
    namespace kp = ir::kernel_program;
    using Action = kp::Action<kp::BufferId>;
    // Loops print their own header and recurse one level deeper. Every other action is printed by
    // the kernel program's printer, wrapped as a one-action block at the same indentation.
    auto name = [this](kp::BufferId id) { return buffer_name(id); };
    const std::string pad(2 * depth, ' ');
    for (const Action& action : block.actions) {
      if (const auto* loop = std::get_if<Action::Loop>(&action.value)) {
        out += fmt::format("{}for l{} < {}{}{}\n", pad, loop->id, extent_text(loop->extent),
                           loop->parallel ? "  parallel" : "", loop->guard ? "  guarded" : "");
        print_loops(out, loop->body, depth + 1);
        continue;
      }
      // The statement as the kernel program prints it, and whose it is.
      kp::Block<kp::BufferId> one{{action}};
      kp::print_block(out, one, 2 * depth, name);
      const kp::BufferId written = std::visit(
          [](const auto& statement) { return statement_write(statement); }, action.value);
      // The last character of the printed statement is removed so that "   <- expr N" can be added
      // at the end of its line.
      if (const auto owner = writer(written)) {
        out.pop_back();
        out += fmt::format("   <- {}\n", *owner);
      }
    }
  }

  template <class Statement>
  static ir::kernel_program::BufferId statement_write(const Statement& statement) {
    return statement.write.buffer;
  }
  // This overload exists only so that the visit in print_loops compiles for every alternative;
  // loops have already continued before the visit.
  static ir::kernel_program::BufferId statement_write(
      const ir::kernel_program::Action<ir::kernel_program::BufferId>::Loop&) {
    return {};
  }

  // "expr N" for the buffer of a stage built from expression N.
  std::optional<std::string> writer(ir::kernel_program::BufferId id) const {
    const std::size_t inputs = l_.stages.graph.inputs.size();
    if (id.value < inputs || id.value - inputs >= facts_.node.size()) return std::nullopt;
    const auto node = facts_.node[id.value - inputs];
    if (!node || *node >= facts_.leaves.size()) return std::nullopt;
    return fmt::format("expr {}", facts_.leaves[*node].number);
  }

  // Kernel k indexes both the plan's kernels and the kernel graph's nodes, the same numbering as
  // Facts::roots. The groups and lanes lines list the ids of the loops that make up the kernel's
  // execution grid.
  std::string loop_nest(std::size_t k) const {
    std::string text;
    if (k < l_.plan.kernels.size()) {
      const auto& execution = l_.plan.kernels[k].execution;
      auto ids = [](const auto& dims) {
        std::vector<std::string> out;
        for (const auto& dim : dims) out.push_back(fmt::format("l{}", dim.loop_id));
        return fmt::format("{}", fmt::join(out, ", "));
      };
      if (!execution.group.empty()) text += fmt::format("groups: {}\n", ids(execution.group));
      if (!execution.lane.empty()) text += fmt::format("lanes: {}\n", ids(execution.lane));
    }
    if (k < l_.kernels.graph.nodes.size())
      print_loops(text, l_.kernels.graph.nodes[k].value.body, 0);
    return text;
  }

  void print_inputs() {
    for (std::size_t k = 0; k < l_.stages.graph.inputs.size(); ++k) {
      // A bound input is marked in its label; inputs are otherwise numbered in the stage graph's
      // order.
      const bool bound = l_.stages.graph.inputs[k] == ir::graph::Input::Bound;
      out_ += fmt::format("  in{} [shape=ellipse, label={}];\n", k,
                          quoted(fmt::format("input {}{}\n{}", k, bound ? " (bound)" : "",
                                             shape_text(l_.stages.input_shapes[k].dims))));
    }
  }

  void print_kernel(std::size_t k) {
    // "{{" is fmt's escape for a literal brace, which opens the dot cluster.
    out_ += fmt::format("  subgraph cluster_k{} {{\n    label={};\n    labeljust=l;\n", k,
                        quoted(fmt::format("kernel {}", k)));
    // Each stage is drawn in exactly one cluster, the one Facts assigned it to.
    for (std::size_t s = 0; s < facts_.kernel.size(); ++s) {
      if (facts_.kernel[s] != k) continue;
      out_ += fmt::format("    s{} [label={}{}];\n", s, quoted(stage_label(s)),
                          facts_.fused[s] ? ", style=dashed" : "");
    }
    out_ += fmt::format("    k{}_loops [shape=note, label={}];\n", k, quoted(loop_nest(k)));
    out_ += "  }\n";
  }

  // Where a consumer reads the result of unfused stage s: its intermediate
  // buffer, or the first program output it is.
  std::string holder(std::size_t s) const {
    const auto& outputs = l_.stages.graph.outputs;
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      const auto* from = std::get_if<NodeSource>(&outputs[o]);
      if (from && from->node == s) return fmt::format("out{}", o);
    }
    return fmt::format("t{}", s);
  }

  void print_buffers() {
    const auto& outputs = l_.stages.graph.outputs;
    // Each output gets a bold ellipse with an edge from the stage or program input it comes from.
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      const auto [shape, edge] =
          std::visit(compiler::overloaded{
                         [&](const NodeSource& from) {
                           return std::pair{shape_text(l_.stages.stage_shapes[from.node].dims),
                                            fmt::format("s{}", from.node)};
                         },
                         [&](const InputSource& input) {
                           return std::pair{shape_text(l_.stages.input_shapes[input.index].dims),
                                            fmt::format("in{}", input.index)};
                         },
                     },
                     outputs[o]);
      out_ += fmt::format("  out{} [shape=ellipse, style=bold, label={}];\n  {} -> out{};\n", o,
                          quoted(fmt::format("output {}\n{}", o, shape)), edge, o);
    }
    // An intermediate node is drawn once, and only for a producer that some consumer reads through
    // a buffer. Producers that are outputs are skipped, because their outN node already stands for
    // the buffer.
    std::vector<bool> shown(l_.stages.graph.nodes.size(), false);
    for (const auto& stage : l_.stages.graph.nodes) {
      for (std::size_t j = 0; j < stage.inputs.size(); ++j) {
        const auto* from = std::get_if<NodeSource>(&stage.inputs[j]);
        if (!from || stage.value.inputs[j].compute || shown[from->node]) continue;
        shown[from->node] = true;
        if (holder(from->node) != fmt::format("t{}", from->node)) continue;
        out_ +=
            fmt::format("  t{0} [shape=cylinder, label={1}];\n  s{0} -> t{0};\n", from->node,
                        quoted(fmt::format("intermediate t{}\n{}", from->node,
                                           shape_text(l_.stages.stage_shapes[from->node].dims))));
      }
    }
  }

  void print_edges() {
    for (std::size_t s = 0; s < l_.stages.graph.nodes.size(); ++s) {
      const auto& stage = l_.stages.graph.nodes[s];
      for (std::size_t j = 0; j < stage.inputs.size(); ++j) {
        // Operands are labelled only when a stage has more than one of them; a single operand gets
        // an empty label.
        const std::string operand = stage.inputs.size() > 1 ? fmt::format("input {}", j) : "";
        out_ +=
            std::visit(compiler::overloaded{
                           [&](const InputSource& input) {
                             return fmt::format("  in{} -> s{} [label={}];\n", input.index, s,
                                                quoted(operand));
                           },
                           [&](const NodeSource& from) {
                             return node_edge(s, from.node, stage.value.inputs[j].compute, operand);
                           },
                       },
                       stage.inputs[j]);
      }
    }
  }

  // The edge from stage `from` into operand `operand` of stage s: through
  // its buffer, or dashed where s computes it at `site`.
  std::string node_edge(std::size_t s, std::size_t from, const std::optional<ir::stage::Site>& site,
                        const std::string& operand) const {
    // An unfused read comes from the holder's node (tN or outN). A fused one is a dashed edge
    // straight between the stages, labelled with its site, for example "input 1, fused in loop j".
    if (!site) return fmt::format("  {} -> s{} [label={}];\n", holder(from), s, quoted(operand));
    return fmt::format("  s{} -> s{} [style=dashed, label={}];\n", from, s,
                       quoted(fmt::format("{}{}fused {}", operand, operand.empty() ? "" : ", ",
                                          site_text(s, *site))));
  }

  const Lowering& l_;
  // Computed in the constructor from l_, so it must be declared after l_.
  Facts facts_;
  std::string out_;
};

}  // namespace

std::string render(const Lowering& lowering) {
  // Each call builds a fresh Printer, so facts are derived again for every render.
  return Printer(lowering).render();
}

}  // namespace quarn_tool::dot
