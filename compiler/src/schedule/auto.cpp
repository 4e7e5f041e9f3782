// The automatic scheduler: a coordinate search over loop orders and compute
// directives, guided by an estimate of the work and memory traffic of each
// candidate, where every candidate kept has been lowered through the
// pipeline.
//
// Cost model. Every index is assumed to have the same extent (kExtent), so
// the model compares the shape of loop nests, not sizes. The cost of a
// program is the sum, over every loop nest that runs (each materialised
// expression once; each expression computed inside a consumer's loops once
// per iteration of the enclosing consumer loops it does not run in step
// with), of its iterations times its cost per iteration:
//   - the operator: cheap arithmetic and comparisons 0.25, division and
//     max/min 1 (a library call each), exp/pow/log 12;
//   - each memory access, judged by the innermost loop running at that point:
//     a tensor that does not vary with it stays in a register (0.05); one
//     whose last dimension it walks is read or written with unit stride (1);
//     any other is strided (8: a cache line for one element);
//   - a reduction whose output does not vary with the innermost loop
//     accumulates in a register (0.05);
//   - a value computed inside the consumer's loops is handed over in a tile:
//     a scalar costs as a register, a tile of up to 4096 elements 0.1 (it
//     stays in the cache), a larger one as memory, judged as above;
// plus, for every intermediate tensor that is materialised and every large
// tile, its size once more (allocation and first touch). So fusing a producer into its
// consumer's loops is worth it when it saves the round trip through memory
// and does not repeat expensive work many times over, and among loop orders
// the one that walks the largest operands with unit stride wins.
//
// The fast tier changes three things. It computes exp and log with an
// inline polynomial (kFastExp instead of a library call) and max/min as
// comparisons; it vectorises an innermost loop in which every tensor is
// invariant or walked with unit stride, reductions along it included (it
// reassociates sums, products, maxima and minima), so such a loop's
// arithmetic costs 1/kLanes per iteration while its memory traffic stays;
// and with threads, a kernel whose outermost loop runs over the output
// shares its work among them (kThreadGain of each extra thread counts,
// memory bandwidth being shared). Recomputing an exponential is then
// cheaper than storing and reloading it, so softmax-like chains fuse whole.
//
// Search. Starting from the program as written, each unscheduled expression
// in turn (consumers before producers, a few sweeps) tries every loop order
// of its indexes with every compute site for each operand another
// expression produces; a producer computed inside a consumer has its loop
// order pulled into step with the consumer's enclosing loops, which the
// stage lowering requires. Each such candidate is also tried with the
// producer computed inside its other consumers too (at their innermost
// loop): a producer stops being stored only once no consumer reads it from
// memory, a move a one-expression-at-a-time search could not make. In the
// fast tier a candidate that stores an unsplit reduction is also tried with
// that reduction in each register tile, the other joint move: only a stored
// reduction is a kernel with a box, and computed inside its consumer it
// cannot take the tile's splits, so neither expression's step reaches it.
// Candidates cheaper than the current program are lowered, cheapest first,
// and the first that lowers is kept. A budget of candidates costed and
// lowered bounds the whole search.
#include "schedule/auto.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "ir/node.h"
#include "pipeline.h"

namespace compiler::schedule {
namespace {

using ir::component::Component;
using ir::expr::Expr;
using ir::node::Index;
using ir::node::LoopLevel;
using ir::node::MultiIndex;
using ir::node::Node;
using ir::node::NodeGraph;
using ir::node::Site;
using Clock = std::chrono::steady_clock;

constexpr double kExtent = 1024;
constexpr double kRegister = 0.05;
constexpr double kUnit = 1;
constexpr double kStrided = 8;
constexpr double kTile = 0.1;
// Tiles up to this many elements stay in the cache.
constexpr double kCachedTile = 4096;
constexpr double kInvalid = -1;
// Loop orders tried per expression: all permutations up to five indexes.
constexpr std::size_t kMaxPermutedRank = 5;
// A followed producer's own loops are permuted up to this many.
constexpr std::size_t kMaxFollowed = 3;
// Candidates lowered per expression and sweep, and sweeps at most.
constexpr std::size_t kLowersPerStep = 6;
constexpr int kSweeps = 3;
// Loop nests one estimate may visit (copies inside copies multiply).
constexpr std::size_t kMaxInstances = 4096;
// The fast tier: exp and log inline, per element before vectorising; the
// gain of a vectorised loop's arithmetic (8 float lanes, less the loop's
// overheads); the share of each extra thread's work that counts.
constexpr double kFastExp = 3;
constexpr double kLanes = 4;
constexpr double kThreadGain = 0.8;
// Register tiles (AutoOptions::register_tiles): the most accumulators a box
// keeps in registers, the floats one vector load brings, and the tile shapes
// tried (rows of the output by its unit-stride dimension).
constexpr double kBoxElements = 256;
constexpr double kVector = 8;
constexpr std::pair<std::size_t, std::size_t> kTileShapes[] = {
    {8, 32}, {4, 32}, {4, 16}, {2, 32}, {8, 8}};

// Whether a rows x cols tile's accumulators fit half the vector registers of
// a machine whose vectors hold `floats` floats (see AutoOptions::vector_floats).
bool tile_fits(std::size_t rows, std::size_t cols, std::size_t floats) {
  const std::size_t registers = floats >= 16 ? 32 : 16;
  return rows * ((cols + floats - 1) / floats) <= registers / 2;
}

// ------------------------------------------------------------ the leaves

// Expr leaves in the order the graph lowering numbers its nodes: a Compose
// lowers its second part first, every other combinator its first.
struct Leaves {
  std::vector<Expr*>& out;
  void walk(Component& c) const { std::visit(*this, c.node); }
  void operator()(ir::component::Identity&) const {}
  void operator()(Expr& e) const { out.push_back(&e); }
  void operator()(ir::component::Compose& c) const {
    walk(*c.second);
    walk(*c.first);
  }
  void operator()(ir::component::Chain& c) const {
    walk(*c.first);
    walk(*c.second);
  }
  void operator()(ir::component::Fanout& c) const {
    walk(*c.first);
    walk(*c.second);
  }
  void operator()(ir::component::Pair& c) const {
    walk(*c.first);
    walk(*c.second);
  }
  void operator()(ir::component::Swap& s) const { walk(*s.inner); }
  void operator()(ir::component::BindInput& b) const { walk(*b.inner); }
};

std::vector<Expr*> leaves_of(Component& c) {
  std::vector<Expr*> out;
  Leaves{out}.walk(c);
  return out;
}

bool scheduled(const Expr& e) {
  return !e.splits.empty() || !e.order.empty();
}

// The expression's letters numbered as the node lowering numbers them:
// output letters first, then the letters only the inputs use.
std::vector<char32_t> letter_table(const Expr& e) {
  std::vector<char32_t> out;
  auto add = [&](const ir::expr::Pattern& p) {
    for (char32_t c : p)
      if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  };
  add(e.output);
  for (const auto& p : e.inputs) add(p);
  return out;
}

// ------------------------------------------------------------ the plan

// One expression's schedule in node terms.
struct Choice {
  std::vector<LoopLevel> order;
  std::vector<std::optional<Site>> compute;
  std::vector<ir::node::SplitList> splits;  // per index
  bool operator==(const Choice&) const = default;
};
using Plan = std::vector<Choice>;

std::optional<std::size_t> producer_of(const NodeGraph& g, std::size_t n, std::size_t j) {
  if (const auto* s = std::get_if<ir::graph::NodeSource>(&g.nodes[n].inputs[j])) return s->node;
  return std::nullopt;
}

std::optional<std::size_t> position(const std::vector<LoopLevel>& order, LoopLevel l) {
  auto it = std::find(order.begin(), order.end(), l);
  if (it == order.end()) return std::nullopt;
  return static_cast<std::size_t>(it - order.begin());
}

// How many loops of the consumer's order enclose a copy at `site`.
std::optional<std::size_t> prefix_end(const std::vector<LoopLevel>& order, const Site& site) {
  if (std::holds_alternative<ir::node::Root>(site)) return 0;
  auto p = position(order, std::get<ir::node::At>(site).level);
  if (!p) return std::nullopt;
  return *p + 1;
}

double loop_extent(const Choice& ch, LoopLevel l) {
  const auto& factors = ch.splits[l.index];
  if (factors.empty()) return kExtent;
  if (l.level == 0) {
    double product = 1;
    for (std::size_t f : factors) product *= static_cast<double>(std::max<std::size_t>(f, 1));
    return std::max(1.0, kExtent / product);
  }
  return static_cast<double>(std::max<std::size_t>(factors[l.level - 1], 1));
}

// Whether level `level` of producer index `pi` and of consumer index `ci`
// have the same extent kind (unsplit, base of equal splits, equal factor).
bool same_kind(const Choice& p, Index pi, const Choice& c, Index ci, std::size_t level) {
  const auto& a = p.splits[pi];
  const auto& b = c.splits[ci];
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  if (level == 0) return a == b;
  return level <= a.size() && level <= b.size() && a[level - 1] == b[level - 1];
}

bool contains(const MultiIndex& m, Index x) {
  return std::find(m.begin(), m.end(), x) != m.end();
}

// For each loop of the producer's order, the position in the consumer's
// order of the loop it runs in step with when the producer is computed
// inside the consumer for operand j, as the stage lowering aligns them:
// output dimensions pair by position, level by level; a reduced index pairs
// with the one unaligned consumer loop of the same index number and extent.
// None when the stage lowering would refuse the pairing.
using Alignment = std::vector<std::optional<std::size_t>>;
std::optional<Alignment> align(const Node& p, const Choice& pc, const Node& c, const Choice& cc,
                               std::size_t j) {
  const MultiIndex& operand = c.inputs[j];
  if (operand.size() != p.output.size()) return std::nullopt;
  Alignment out(pc.order.size());
  std::vector<bool> taken(cc.order.size(), false);
  for (std::size_t d = 0; d < operand.size(); ++d) {
    const Index pi = p.output[d], ci = operand[d];
    if (pc.splits[pi].size() != cc.splits[ci].size()) return std::nullopt;
    for (std::size_t level = 0; level <= pc.splits[pi].size(); ++level) {
      if (!same_kind(pc, pi, cc, ci, level)) return std::nullopt;
      auto k = position(pc.order, {pi, level});
      auto q = position(cc.order, {ci, level});
      if (!k || !q) return std::nullopt;
      out[*k] = q;
      taken[*q] = true;
    }
  }
  for (std::size_t k = 0; k < pc.order.size(); ++k) {
    const LoopLevel l = pc.order[k];
    if (contains(p.output, l.index) || out[k]) continue;
    std::optional<std::size_t> found;
    for (std::size_t q = 0; q < cc.order.size(); ++q) {
      const LoopLevel m = cc.order[q];
      if (taken[q] || m.index != l.index || m.level != l.level) continue;
      if (!same_kind(pc, l.index, cc, m.index, l.level)) continue;
      if (found) return std::nullopt;
      found = q;
    }
    if (found) {
      out[k] = found;
      taken[*found] = true;
    }
  }
  return out;
}

// ------------------------------------------------------------ the cost

// The node's operator per element, in the exact tier or the fast one. Only
// the one-operand Pow is e^x, which the fast tier computes inline.
double op_cost(const Node& node, bool fast) {
  using ir::common::Op;
  switch (node.op) {
    case Op::Div:
      return 1;
    case Op::Max:
    case Op::Min:
      return fast ? 0.25 : 1;
    case Op::Pow:
      return fast && node.inputs.size() == 1 ? kFastExp : 12;
    case Op::Log:
      return fast ? kFastExp : 12;
    case Op::Add:
    case Op::Mul:
    case Op::Sub:
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le:
    case Op::Eq:
    case Op::Ne:
    case Op::And:
    case Op::Or:
    case Op::Xor:
    case Op::Not:
      return 0.25;
  }
  std::unreachable();
}

// Reductions the fast tier regroups, so that they vectorise.
bool reassociable(ir::common::Op op) {
  using ir::common::Op;
  return op == Op::Add || op == Op::Mul || op == Op::Max || op == Op::Min;
}

bool is_reduction(const Node& node) {
  for (Index x = 0; x < node.rank; ++x)
    if (!contains(node.output, x)) return true;
  return false;
}

// The cost of touching a tensor indexed by `pattern` once per iteration,
// where `inner` is the innermost loop running.
double access(const Choice& ch, const MultiIndex& pattern, std::optional<LoopLevel> inner) {
  if (!inner || !contains(pattern, inner->index)) return kRegister;
  if (pattern.back() != inner->index) return kStrided;
  return inner->level == ch.splits[inner->index].size() ? kUnit : kStrided / 2;
}

// A producer computed inside a consumer's loops: how its copy runs.
struct Copy {
  std::size_t producer = 0;
  std::vector<double> enclosing;               // extents of the loops around it
  std::vector<std::optional<std::size_t>> at;  // per loop: the enclosing loop it runs as
  double tile = 1;                             // elements of the tile it hands over
  MultiIndex produced;                         // the tile's indexes, in producer numbering
  MultiIndex consumed;                         // and in consumer numbering
};

// The cost of touching a tile of `elements` once per iteration: a scalar
// stays in a register, a small tile in the cache, a large one is memory.
double tile_access(const Choice& ch, const MultiIndex& pattern, double elements,
                   std::optional<LoopLevel> inner) {
  if (elements <= 1) return kRegister;
  if (elements <= kCachedTile) return kTile;
  return pattern.empty() ? kRegister : access(ch, pattern, inner);
}

// One loop nest's reads of a tensor in memory.
struct Read {
  ir::graph::Source source;
  double elements = 0;
  double cost = 0;     // per element
  bool local = false;  // a cache-sized slice per iteration of an enclosing loop
};

// Whether the fast tier vectorises the nest's innermost loop `inner`: every
// tensor it touches in memory is invariant in it or walked with unit stride,
// and a reduction along it is one the fast tier regroups. A copy's result
// is handed over in registers or a small tile, which does not stop it.
bool vectorises(const Node& node, const Choice& ch, std::optional<LoopLevel> inner, bool copy,
                const std::vector<std::optional<Copy>>& copies) {
  if (!inner) return false;
  if (!contains(node.output, inner->index)) {
    if (!reassociable(node.op)) return false;
  } else if (!copy && access(ch, node.output, inner) > kUnit) {
    return false;
  }
  for (std::size_t j = 0; j < node.inputs.size(); ++j)
    if (!copies[j] && access(ch, node.inputs[j], inner) > kUnit) return false;
  return true;
}

double product(const std::vector<double>& extents) {
  double p = 1;
  for (double e : extents) p *= e;
  return p;
}

struct Estimate {
  const NodeGraph& graph;
  const Plan& plan;
  const AutoOptions& tier;
  double total = 0;
  bool valid = true;
  std::size_t instances = 0;
  std::vector<Read> reads;  // of the kernel being estimated
  // The stack positions of the kernel's register box, if it has one.
  std::vector<std::size_t> box;

  Estimate(const NodeGraph& g, const Plan& p, const AutoOptions& t) : graph(g), plan(p), tier(t) {}

  // Whether the fast tier runs node n's kernel on several threads: its
  // outermost loop runs over the output.
  bool parallel(std::size_t n) const {
    const auto& order = plan[n].order;
    return tier.fast && tier.threads > 1 && !order.empty() &&
           contains(graph.nodes[n].value.output, order.front().index);
  }

  // One materialised expression's kernel: its nest and the copies inside.
  // A tensor that two nests of the kernel read, one of them a slice per
  // iteration of an enclosing loop small enough for the cache, comes from
  // memory once: the other reads find it in the cache.
  void kernel(std::size_t n) {
    const double before = total;
    reads.clear();
    box = register_box(n);
    instance(n, {}, std::vector<std::optional<std::size_t>>(plan[n].order.size()), nullptr);
    for (std::size_t r = 0; r < reads.size(); ++r) {
      bool shared = false, local = reads[r].local, first = true;
      for (std::size_t q = 0; q < reads.size(); ++q) {
        if (q == r || reads[q].source != reads[r].source) continue;
        shared = true;
        local = local || reads[q].local;
        if (q < r && reads[q].cost >= kUnit) first = false;
      }
      const bool cached = shared && local && !first && reads[r].cost >= kUnit;
      total += reads[r].elements * (cached ? kTile : reads[r].cost);
    }
    if (parallel(n)) total = before + (total - before) / (1 + kThreadGain * (tier.threads - 1.0));
  }

  // The register box of node n's kernel: its innermost loops when they are
  // all inner split levels of output indexes (fixed trip counts, at most
  // kBoxElements together) directly inside a loop over a reduced index. The
  // fast tier keeps the box's accumulators in registers for the whole
  // reduced loop, and each value the box reads is loaded once for the box
  // loops it does not vary with.
  std::vector<std::size_t> register_box(std::size_t n) const {
    if (!tier.fast || !tier.register_tiles) return {};
    const Node& node = graph.nodes[n].value;
    const Choice& ch = plan[n];
    std::size_t k = ch.order.size();
    double elements = 1;
    for (; k > 0; --k) {
      const LoopLevel l = ch.order[k - 1];
      if (l.level == 0 || !contains(node.output, l.index)) break;
      elements *= loop_extent(ch, l);
    }
    if (k == ch.order.size() || k == 0 || elements > kBoxElements ||
        contains(node.output, ch.order[k - 1].index))
      return {};
    std::vector<std::size_t> out;
    for (; k < ch.order.size(); ++k) out.push_back(k);
    return out;
  }

  // The cost of reading `pattern` once per iteration inside the register
  // box: once per box loops it does not vary with, a vector at a time along
  // the innermost box loop when that walks its last dimension; any other
  // walk of it is strided, and the fast tier leaves such a box untiled.
  double box_read(const Choice& ch, const MultiIndex& pattern, const std::vector<double>& stack,
                  const std::vector<std::size_t>& pos) const {
    double cost = kUnit;
    for (std::size_t q : box) {
      bool varies = false, last = false;
      for (std::size_t k = 0; k < ch.order.size(); ++k) {
        if (pos[k] != q || !contains(pattern, ch.order[k].index)) continue;
        varies = true;
        last = pattern.back() == ch.order[k].index;
      }
      if (!varies) cost /= stack[q];
      if (varies && q == box.back()) return last ? cost / kVector : kStrided;
    }
    return cost;
  }

  // One run of node n's loop nest inside `enclosing` loops; `at` names, for
  // each loop of its order, the enclosing loop it runs as, if any. `tile` is
  // the copy it runs as, or none for a materialised expression.
  void instance(std::size_t n, const std::vector<double>& enclosing,
                const std::vector<std::optional<std::size_t>>& at, const Copy* tile) {
    if (!valid || ++instances > kMaxInstances) {
      valid = false;
      return;
    }
    const Node& node = graph.nodes[n].value;
    const Choice& ch = plan[n];
    std::vector<double> stack = enclosing;
    std::vector<std::size_t> pos(ch.order.size());
    std::optional<LoopLevel> inner;
    for (std::size_t k = 0; k < ch.order.size(); ++k) {
      if (at[k]) {
        pos[k] = *at[k];
        continue;
      }
      stack.push_back(loop_extent(ch, ch.order[k]));
      pos[k] = stack.size() - 1;
      inner = ch.order[k];
    }
    for (std::size_t k = 0; k < ch.order.size() && !inner && !enclosing.empty(); ++k)
      if (at[k] == enclosing.size() - 1) inner = ch.order[k];
    const double iterations = product(stack);
    std::vector<std::optional<Copy>> copies(node.inputs.size());
    for (std::size_t j = 0; j < node.inputs.size() && valid; ++j)
      if (ch.compute[j]) copies[j] = copy(n, j, enclosing.size(), stack, pos);
    if (!valid) return;
    // The register box's loops are the root nest's first loops of the
    // stack; a copy computed outside them (a shallower compute site) is not
    // in the box and pays ordinary accesses.
    const bool in_box = !box.empty() && (tile == nullptr || enclosing.size() > box.back());
    double per = op_cost(node, tier.fast);
    if (tier.fast && vectorises(node, ch, inner, tile != nullptr, copies)) per /= kLanes;
    if (tile != nullptr)
      per += tile_access(ch, tile->produced, tile->tile, inner);
    else if (in_box || (is_reduction(node) && !(inner && contains(node.output, inner->index))))
      per += kRegister;
    else
      per += access(ch, node.output, inner);
    for (std::size_t j = 0; j < node.inputs.size(); ++j) {
      if (copies[j]) {
        per += tile_access(ch, copies[j]->consumed, copies[j]->tile, inner);
        continue;
      }
      double slice = 1;
      for (std::size_t k = 0; k < ch.order.size(); ++k)
        if (!at[k] && contains(node.inputs[j], ch.order[k].index))
          slice *= loop_extent(ch, ch.order[k]);
      const double cost =
          in_box ? box_read(ch, node.inputs[j], stack, pos) : access(ch, node.inputs[j], inner);
      reads.push_back(
          {graph.nodes[n].inputs[j], iterations, cost, !enclosing.empty() && slice <= kCachedTile});
    }
    total += iterations * per;
    for (auto& c : copies) {
      if (!c || !valid) continue;
      if (c->tile > kCachedTile) total += c->tile;
      instance(c->producer, c->enclosing, c->at, &*c);
    }
  }

  // How operand j of node n, computed inside n's loops, runs. `outer` loops
  // of `stack` enclose n; `pos` places n's loops in the stack.
  std::optional<Copy> copy(std::size_t n, std::size_t j, std::size_t outer,
                           const std::vector<double>& stack, const std::vector<std::size_t>& pos) {
    const Node& node = graph.nodes[n].value;
    const Choice& ch = plan[n];
    auto p = producer_of(graph, n, j);
    auto end = p ? prefix_end(ch.order, *ch.compute[j]) : std::nullopt;
    auto al = end ? align(graph.nodes[*p].value, plan[*p], node, ch, j) : std::nullopt;
    if (!al) {
      valid = false;
      return std::nullopt;
    }
    const Node& pnode = graph.nodes[*p].value;
    const Choice& pc = plan[*p];
    // The copy sits inside every loop of the prefix: the enclosing loops up
    // to the innermost of them (hoisted out of any others).
    std::size_t depth = *end == 0 ? outer : 0;
    for (std::size_t q = 0; q < *end; ++q) depth = std::max(depth, pos[q] + 1);
    Copy out{*p,
             {stack.begin(), stack.begin() + static_cast<std::ptrdiff_t>(depth)},
             std::vector<std::optional<std::size_t>>(al->size()),
             1,
             {},
             {}};
    std::optional<std::size_t> last;
    for (std::size_t k = 0; k < al->size(); ++k) {
      if (!(*al)[k] || *(*al)[k] >= *end) continue;
      if (last && *(*al)[k] < *last) {
        valid = false;  // the copy would reorder loops it shares
        return std::nullopt;
      }
      last = (*al)[k];
      out.at[k] = pos[*(*al)[k]];
    }
    for (std::size_t k = 0; k < al->size(); ++k)
      if (!out.at[k] && contains(pnode.output, pc.order[k].index))
        out.tile *= loop_extent(pc, pc.order[k]);
    for (std::size_t d = 0; d < pnode.output.size(); ++d) {
      bool fixed = true;
      for (std::size_t k = 0; k < al->size(); ++k)
        if (pc.order[k].index == pnode.output[d] && !out.at[k]) fixed = false;
      if (fixed) continue;
      out.produced.push_back(pnode.output[d]);
      out.consumed.push_back(node.inputs[j][d]);
    }
    return out;
  }
};

double output_size(const Node& node) {
  double s = 1;
  for (std::size_t d = 0; d < node.output.size(); ++d) s *= kExtent;
  return s;
}

// The estimated cost of the whole program, or kInvalid when the model sees
// that the stage lowering would refuse it.
double estimate(const NodeGraph& g, const Plan& plan, const std::vector<bool>& is_output,
                const AutoOptions& tier) {
  std::vector<bool> materialized = is_output;
  for (std::size_t n = 0; n < g.nodes.size(); ++n)
    for (std::size_t j = 0; j < g.nodes[n].inputs.size(); ++j)
      if (auto p = producer_of(g, n, j); p && !plan[n].compute[j]) materialized[*p] = true;
  Estimate e(g, plan, tier);
  for (std::size_t n = 0; n < g.nodes.size() && e.valid; ++n) {
    if (!materialized[n]) continue;
    e.kernel(n);
    if (!is_output[n]) e.total += output_size(g.nodes[n].value);
  }
  return e.valid ? e.total : kInvalid;
}

// ------------------------------------------------------------ the search

struct Search {
  const NodeGraph& graph;
  std::vector<bool> is_output;
  std::vector<bool> free;
  Plan initial;
  const Component& source;
  const AutoOptions& options;
  AutoReport& report;

  bool out_of_time() const {
    return report.costed >= options.max_costed || report.lowered >= options.max_lowered;
  }

  // The component with the plan's schedules written into the expressions
  // whose choice differs from the one they were written with.
  Component write(const Plan& plan) const {
    Component out = source;
    auto leaves = leaves_of(out);
    for (std::size_t n = 0; n < leaves.size(); ++n) {
      if (!free[n] || plan[n] == initial[n]) continue;
      Expr& e = *leaves[n];
      const auto letters = letter_table(e);
      const Choice& ch = plan[n];
      auto computes_at = [&](const std::optional<LoopLevel>& l) {
        for (std::size_t j = 0; j < ch.compute.size(); ++j) {
          if (!ch.compute[j]) continue;
          const auto* at = std::get_if<ir::node::At>(&*ch.compute[j]);
          if (l ? at != nullptr && at->level == *l : at == nullptr)
            e.order.emplace_back(ir::expr::Compute{static_cast<std::uint8_t>(j)});
        }
      };
      for (Index x = 0; x < ch.splits.size(); ++x)
        if (!ch.splits[x].empty()) e.splits.push_back({letters[x], ch.splits[x]});
      computes_at(std::nullopt);
      for (LoopLevel l : ch.order) {
        e.order.emplace_back(ir::expr::AxisPart{l.level, letters[l.index]});
        computes_at(l);
      }
    }
    return out;
  }

  bool lowers(const Component& c) {
    ++report.lowered;
    return pipeline::lower_for(c, options.cuda ? pipeline::Target::Cuda : pipeline::Target::Cpu)
        .has_value();
  }

  // Gives free producer p, computed inside consumer n for operand j, the
  // splits of the consumer's dimensions it runs in step with (the stage
  // lowering pairs loops of equal extent only); its order then lists every
  // level of each index, outermost first, and a compute site at a level that
  // is gone moves to the index's outermost level.
  void adopt_splits(Plan& plan, std::size_t p, std::size_t n, std::size_t j) const {
    const Node& producer = graph.nodes[p].value;
    const MultiIndex& operand = graph.nodes[n].value.inputs[j];
    if (operand.size() != producer.output.size()) return;
    Choice& pc = plan[p];
    bool changed = false;
    for (std::size_t d = 0; d < operand.size(); ++d) {
      auto& mine = pc.splits[producer.output[d]];
      const auto& theirs = plan[n].splits[operand[d]];
      changed = changed || mine != theirs;
      mine = theirs;
    }
    if (!changed) return;
    std::vector<LoopLevel> order;
    for (LoopLevel l : pc.order)
      for (std::size_t level = 0; l.level == 0 && level <= pc.splits[l.index].size(); ++level)
        order.push_back({l.index, level});
    pc.order = std::move(order);
    for (auto& site : pc.compute) {
      auto* at = site ? std::get_if<ir::node::At>(&*site) : nullptr;
      if (at != nullptr && at->level.level > pc.splits[at->level.index].size()) at->level.level = 0;
    }
  }

  // Pulls a free producer's loops that run in step with the consumer's
  // enclosing loops to the front of its order, in the consumer's order; its
  // other loops take the order, among their permutations, that the model
  // finds cheapest, and a compute site of its own that was at its innermost
  // loop moves to the new innermost loop.
  void follow(Plan& plan, std::size_t n, std::size_t j) {
    auto p = producer_of(graph, n, j);
    if (!p || !free[*p]) return;
    const Node& c = graph.nodes[n].value;
    adopt_splits(plan, *p, n, j);
    auto al = align(graph.nodes[*p].value, plan[*p], c, plan[n], j);
    auto end = prefix_end(plan[n].order, *plan[n].compute[j]);
    if (!al || !end) return;
    std::vector<std::pair<std::size_t, LoopLevel>> pulled;
    std::vector<LoopLevel> rest;
    for (std::size_t k = 0; k < al->size(); ++k) {
      const LoopLevel l = plan[*p].order[k];
      if ((*al)[k] && *(*al)[k] < *end)
        pulled.emplace_back(*(*al)[k], l);
      else
        rest.push_back(l);
    }
    std::sort(pulled.begin(), pulled.end());
    std::vector<LoopLevel> front;
    for (const auto& [q, l] : pulled) front.push_back(l);
    const bool nested = !plan[*p].order.empty();
    const LoopLevel innermost = nested ? plan[*p].order.back() : LoopLevel{};
    std::sort(rest.begin(), rest.end());
    Choice best = plan[*p];
    double best_cost = kInvalid;
    do {
      Choice trial = plan[*p];
      trial.order = front;
      trial.order.insert(trial.order.end(), rest.begin(), rest.end());
      for (auto& site : trial.compute) {
        const auto* at = site ? std::get_if<ir::node::At>(&*site) : nullptr;
        if (at != nullptr && nested && at->level == innermost)
          site = Site{ir::node::At{trial.order.back()}};
      }
      std::swap(plan[*p], trial);
      ++report.costed;
      const double cost =
          rest.size() > kMaxFollowed ? 0 : estimate(graph, plan, is_output, options);
      std::swap(plan[*p], trial);
      if (cost != kInvalid && (best_cost == kInvalid || cost < best_cost)) {
        best = std::move(trial);
        best_cost = cost;
      }
    } while (rest.size() <= kMaxFollowed && std::next_permutation(rest.begin(), rest.end()));
    plan[*p] = std::move(best);
  }

  // The plan with each producer that node n computes inside its loops also
  // computed inside every other consumer, at that consumer's innermost
  // loop, so that it is not stored at all. False when nothing changed or a
  // consumer cannot take it (a written schedule, no loops).
  bool inline_elsewhere(Plan& plan, std::size_t n) {
    bool changed = false;
    for (std::size_t j = 0; j < plan[n].compute.size(); ++j) {
      const auto p = plan[n].compute[j] ? producer_of(graph, n, j) : std::nullopt;
      if (!p || is_output[*p]) continue;
      for (std::size_t c = 0; c < graph.nodes.size(); ++c) {
        for (std::size_t k = 0; k < graph.nodes[c].inputs.size(); ++k) {
          if (producer_of(graph, c, k) != p || plan[c].compute[k]) continue;
          if (!free[c] || plan[c].order.empty()) return false;
          plan[c].compute[k] = Site{ir::node::At{plan[c].order.back()}};
          follow(plan, c, k);
          changed = true;
        }
      }
    }
    return changed;
  }

  // Costs `plan` and keeps it in `out` when it is valid and under `bound`.
  void add(std::vector<std::pair<double, Plan>>& out, Plan plan, double bound) {
    ++report.costed;
    const double cost = estimate(graph, plan, is_output, options);
    if (cost != kInvalid && cost < bound) out.emplace_back(cost, std::move(plan));
  }

  // The compute sites operand j of node n may take under `order`.
  std::vector<std::optional<Site>> sites(std::size_t n, std::size_t j,
                                         const std::vector<LoopLevel>& order) const {
    std::vector<std::optional<Site>> out{std::nullopt};
    if (!producer_of(graph, n, j)) return out;
    for (LoopLevel l : order) out.emplace_back(Site{ir::node::At{l}});
    return out;
  }

  // One expression's loops: its splits and its loop order.
  struct Shape {
    std::vector<ir::node::SplitList> splits;
    std::vector<LoopLevel> order;
  };

  // Register tiles for unsplit node n (see AutoOptions::register_tiles): a
  // reduction's unit-stride output dimension and one other split by a tile
  // shape, their inner levels innermost (the unit-stride one last) directly
  // inside a reduced loop, the other loops in any order before it.
  void add_tiles(const Plan& plan, std::size_t n, std::vector<Shape>& shapes) const {
    const Node& node = graph.nodes[n].value;
    const Choice& ch = plan[n];
    if (!options.fast || !options.register_tiles || !is_reduction(node) || node.output.size() < 2 ||
        node.rank > kMaxPermutedRank)
      return;
    for (const auto& s : ch.splits)
      if (!s.empty()) return;
    const Index col = node.output.back();
    for (Index row : node.output) {
      for (const auto& [rows, cols] : kTileShapes) {
        if (row == col) break;
        if (!tile_fits(rows, cols, options.vector_floats)) continue;
        std::vector<LoopLevel> outer;
        for (Index x = 0; x < node.rank; ++x) outer.push_back({x, 0});
        do {
          if (contains(node.output, outer.back().index)) continue;
          Shape shape{ch.splits, outer};
          shape.splits[row] = {rows};
          shape.splits[col] = {cols};
          shape.order.push_back({row, 1});
          shape.order.push_back({col, 1});
          shapes.push_back(std::move(shape));
        } while (std::next_permutation(outer.begin(), outer.end()));
      }
    }
  }

  // Candidate `next` for node n with the producer of operand j, which it
  // stores, given each register tile in turn: only a stored reduction is a
  // kernel of its own whose box can stay in registers, so storing a
  // producer and tiling it pay off together (a matrix product stored tiled
  // ahead of an elementwise bias), which neither step finds alone.
  void add_stored_tiles(std::vector<std::pair<double, Plan>>& out, const Plan& next, std::size_t n,
                        std::size_t j, double bound) {
    const auto p = producer_of(graph, n, j);
    if (!p || !free[*p] || next[n].compute[j]) return;
    std::vector<Shape> tiles;
    add_tiles(next, *p, tiles);
    for (auto& [splits, order] : tiles) {
      if (out_of_time()) return;
      Plan tiled = next;
      tiled[*p].splits = std::move(splits);
      tiled[*p].order = std::move(order);
      for (std::size_t k = 0; k < tiled[*p].compute.size(); ++k) {
        if (!tiled[*p].compute[k]) continue;
        tiled[*p].compute[k] = Site{ir::node::At{tiled[*p].order.back()}};
        follow(tiled, *p, k);
      }
      add(out, std::move(tiled), bound);
    }
  }

  // Every candidate for node n cheaper than `bound`, with its cost.
  std::vector<std::pair<double, Plan>> candidates(const Plan& plan, std::size_t n, double bound) {
    std::vector<std::pair<double, Plan>> out;
    std::vector<Shape> shapes{{plan[n].splits, plan[n].order}};
    if (plan[n].order.size() <= kMaxPermutedRank) {
      auto sorted = plan[n].order;
      std::sort(sorted.begin(), sorted.end());
      do {
        if (sorted != plan[n].order) shapes.push_back({plan[n].splits, sorted});
      } while (std::next_permutation(sorted.begin(), sorted.end()));
    }
    add_tiles(plan, n, shapes);
    const std::size_t operands = plan[n].compute.size();
    for (const auto& [splits, order] : shapes) {
      if (out_of_time()) break;
      std::vector<std::vector<std::optional<Site>>> choices;
      for (std::size_t j = 0; j < operands; ++j) choices.push_back(sites(n, j, order));
      std::vector<std::size_t> pick(operands, 0);
      while (true) {
        Plan next = plan;
        next[n].splits = splits;
        next[n].order = order;
        for (std::size_t j = 0; j < operands; ++j) next[n].compute[j] = choices[j][pick[j]];
        for (std::size_t j = 0; j < operands; ++j)
          if (next[n].compute[j]) follow(next, n, j);
        if (Plan joint = next; inline_elsewhere(joint, n)) add(out, std::move(joint), bound);
        for (std::size_t j = 0; j < operands; ++j) add_stored_tiles(out, next, n, j, bound);
        add(out, std::move(next), bound);
        std::size_t j = 0;
        while (j < operands && ++pick[j] == choices[j].size()) pick[j++] = 0;
        if (j == operands) break;
      }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
  }

  // Coordinate descent from the plan as written.
  Plan run(double& cost) {
    Plan best = initial;
    for (int sweep = 0; sweep < kSweeps && !out_of_time(); ++sweep) {
      bool improved = false;
      for (std::size_t n = graph.nodes.size(); n-- > 0 && !out_of_time();) {
        if (!free[n]) continue;
        auto found = candidates(best, n, cost * (1 - 1e-9));
        std::size_t tried = 0;
        for (auto& [c, plan] : found) {
          if (tried++ == kLowersPerStep || out_of_time()) break;
          if (!lowers(write(plan))) continue;
          best = std::move(plan);
          cost = c;
          improved = true;
          break;
        }
      }
      if (!improved) break;
    }
    return best;
  }
};

}  // namespace

Component autoschedule(const Component& component, const AutoOptions& options, AutoReport* report) {
  const auto start = Clock::now();
  AutoReport local;
  AutoReport& r = report != nullptr ? *report : local;
  r = AutoReport{};
  auto finish = [&](Component c) {
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return c;
  };
  Component copy = component;
  auto leaves = leaves_of(copy);
  r.expressions = leaves.size();
  std::vector<bool> free;
  for (const Expr* e : leaves) free.push_back(!scheduled(*e));
  r.free = static_cast<std::size_t>(std::count(free.begin(), free.end(), true));
  if (r.free == 0) return finish(component);
  auto graph = pipeline::to_node_graph(component);
  if (!graph || graph->nodes.size() != leaves.size()) return finish(component);
  std::vector<bool> is_output(graph->nodes.size(), false);
  for (const auto& s : graph->outputs)
    if (const auto* ns = std::get_if<ir::graph::NodeSource>(&s)) is_output[ns->node] = true;
  Plan initial;
  for (const auto& node : graph->nodes)
    initial.push_back({node.value.order, node.value.compute, node.value.splits});
  Search search{*graph, is_output, free, initial, component, options, r};
  r.cost_before = estimate(*graph, initial, is_output, options);
  r.cost_after = r.cost_before;
  if (r.cost_before == kInvalid || !search.lowers(component)) return finish(component);
  double cost = r.cost_before;
  Plan best = search.run(cost);
  r.cost_after = cost;
  return finish(search.write(best));
}

}  // namespace compiler::schedule
