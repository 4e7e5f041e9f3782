#include "backends/c/fast_tile.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "backends/c/expr.h"
#include "backends/c/fast.h"
#include "backends/c/fast_reduce.h"
#include "backends/c/fmt.h"

namespace compiler::backends::c::fast {

namespace {

namespace m = ir::module;
using ir::common::Op;

// At most this many vector accumulators per tile: the rest of the vector
// registers hold the operands.
constexpr std::size_t kMaxTileVectors = 24;

// Steps of the sum per block: each block's float partials are added to the
// double totals.
constexpr std::size_t kTileBlock = 128;

// How many steps of the sum ahead the tile prefetches its vector operands.
// A matrix product's panel of B is read one row per step, each row a few
// cache lines a whole row of B apart; with power-of-two rows those lines
// share a handful of L1 sets, so the panel does not stay in L1 and every
// step waits on L2 unless its lines were asked for earlier. Eight steps
// (about 64 cycles of multiply-adds at 8 x 32) cover L2's latency and are
// few enough that the lines are still in L1 when used.
constexpr std::size_t kPrefetchSteps = 8;

// One fixed-trip loop of the box.
struct Level {
  std::string var;
  std::size_t extent = 0;
};

// The box of loops inside the summed loop: its statements from the outermost
// down to the leaf, which holds only assignments.
struct Box {
  std::vector<Level> levels;          // outermost first; the last is vectorised
  std::vector<const m::Stmt*> chain;  // each For and If, outermost first
  const m::Block* leaf = nullptr;
  std::size_t lanes = 0;  // elements per vector
};

bool mentions_any(const m::Expr& e, const std::set<std::string>& vars) {
  std::vector<std::pair<std::string, const m::Expr*>> names;
  collect_names(e, names);
  return std::ranges::any_of(names, [&](const auto& n) { return vars.contains(n.first); });
}

// Whether index expression `e` is affine in `vars`: each of them enters only
// through sums, differences with a var-free right side, and products with a
// var-free factor, so its step is the same everywhere.
bool affine(const m::Expr& e, const std::set<std::string>& vars) {
  if (!mentions_any(e, vars)) return true;
  if (std::holds_alternative<m::expr::Ident>(e.node)) return true;
  if (const auto* a = std::get_if<m::expr::Add>(&e.node))
    return affine(*a->lhs, vars) && affine(*a->rhs, vars);
  if (const auto* s = std::get_if<m::expr::Sub>(&e.node))
    return affine(*s->lhs, vars) && !mentions_any(*s->rhs, vars);
  if (const auto* p = std::get_if<m::expr::Mul>(&e.node)) {
    if (!mentions_any(*p->lhs, vars)) return affine(*p->rhs, vars);
    if (!mentions_any(*p->rhs, vars)) return affine(*p->lhs, vars);
  }
  return false;
}

std::optional<Box> find_box(const m::For& loop) {
  Box box;
  const m::Block* block = &loop.body;
  while (block->stmts.size() == 1 && !std::holds_alternative<m::Assign>(block->stmts[0].node)) {
    const m::Stmt& s = block->stmts[0];
    if (const auto* i = std::get_if<m::If>(&s.node)) {
      if (mentions_any(i->cond, {loop.var})) return std::nullopt;
      block = &i->body;
    } else if (const auto* f = std::get_if<m::For>(&s.node)) {
      const auto* extent = std::get_if<m::expr::Usize>(&f->extent.node);
      if (extent == nullptr || extent->value == 0) return std::nullopt;
      box.levels.push_back({f->var, extent->value});
      block = &f->body;
    } else {
      return std::nullopt;
    }
    box.chain.push_back(&s);
  }
  if (box.levels.empty() || block->stmts.empty()) return std::nullopt;
  for (const m::Stmt& s : block->stmts)
    if (!std::holds_alternative<m::Assign>(s.node)) return std::nullopt;
  // The vectorised loop must directly enclose the leaf (through guards).
  for (auto it = box.chain.rbegin(); it != box.chain.rend(); ++it) {
    if (const auto* f = std::get_if<m::For>(&(*it)->node)) {
      if (f->var != box.levels.back().var) return std::nullopt;
      break;
    }
  }
  const std::size_t inner = box.levels.back().extent;
  box.lanes = inner % 16 == 0 ? 16 : inner % 8 == 0 ? 8 : 0;
  if (box.lanes == 0) return std::nullopt;
  std::size_t vectors = inner / box.lanes;
  for (std::size_t l = 0; l + 1 < box.levels.size(); ++l) vectors *= box.levels[l].extent;
  if (vectors > kMaxTileVectors) return std::nullopt;
  box.leaf = block;
  return box;
}

// What the leaf reads and writes, checked to be vectorisable.
struct Leaf {
  Reduction reduction;
  const m::Assign* accumulation = nullptr;
  std::vector<const m::Expr*> strided;  // indices that step by one along the vector loop
};

// Whether a float value is made only of +, -, *, / over elements and
// constants; collects the element indices that move with the vector loop.
bool vector_value(const m::Expr& e, const std::string& v, std::vector<const m::Expr*>& strided) {
  if (std::holds_alternative<m::expr::Float>(e.node)) return true;
  if (const auto* index = std::get_if<m::expr::Index>(&e.node)) {
    if (!std::holds_alternative<m::expr::Ident>(index->base->node)) return false;
    if (mentions_any(*index->index, {v})) strided.push_back(&*index->index);
    return true;
  }
  const auto* apply = std::get_if<m::expr::Apply>(&e.node);
  if (apply == nullptr || apply->args.size() < 2) return false;
  if (apply->op != Op::Add && apply->op != Op::Sub && apply->op != Op::Mul && apply->op != Op::Div)
    return false;
  return std::ranges::all_of(apply->args,
                             [&](const m::Expr& a) { return vector_value(a, v, strided); });
}

std::optional<Leaf> find_leaf(const m::For& loop, const Box& box, const m::Block& kernel,
                              const std::vector<std::string>& locals) {
  const m::For flat{loop.var, *box.leaf, loop.extent};
  auto reduction = find_reduction(flat, kernel, locals);
  if (!reduction || reduction->accumulations.size() != 1) return std::nullopt;
  const Accumulation& acc = reduction->accumulations[0];
  if (acc.op != Op::Add) return std::nullopt;
  Leaf leaf{*reduction, &std::get<m::Assign>(box.leaf->stmts[acc.stmt].node), {}};
  std::set<std::string> vars{loop.var};
  for (const Level& l : box.levels) vars.insert(l.var);
  const std::string& v = box.levels.back().var;
  for (std::size_t k = 0; k < box.leaf->stmts.size(); ++k) {
    const auto& assign = std::get<m::Assign>(box.leaf->stmts[k].node);
    const m::Expr& value =
        k == acc.stmt ? std::get<m::expr::Apply>(assign.value.node).args[1] : assign.value;
    if (k != acc.stmt) {
      const auto* index = std::get_if<m::place::Index>(&assign.place.node);
      const auto* base =
          index == nullptr ? nullptr : std::get_if<m::place::Var>(&index->base->node);
      if (base == nullptr || std::ranges::none_of(reduction->temporaries, [&](const auto& t) {
            return t.buffer == base->name;
          }))
        return std::nullopt;
    }
    if (!vector_value(value, v, leaf.strided)) return std::nullopt;
  }
  const auto& target = std::get<m::place::Index>(leaf.accumulation->place.node);
  leaf.strided.push_back(&target.index);
  for (const m::Expr* e : leaf.strided)
    if (!affine(*e, vars)) return std::nullopt;
  return leaf;
}

// `text` evaluated with the named index variables bound to values.
std::string at(const std::string& text,
               const std::vector<std::pair<std::string, std::size_t>>& vars) {
  std::string binds;
  for (const auto& [name, value] : vars)
    binds += ::fmt::format("{}{} = {}", binds.empty() ? "const size_t " : ", ", name, value);
  return ::fmt::format("{{ {}; {} }}", binds, text);
}

// The checks: every guard holds over the box, every strided access steps by
// one element, and the box's output elements are distinct (each level's step
// exceeds the span of the levels inside it).
std::string checks_text(const m::For& loop, const Box& box, const Leaf& leaf,
                        const std::string& p) {
  const std::string ok = p + "_ok", in = p + "_in";
  std::string nest;
  for (auto it = box.chain.rbegin(); it != box.chain.rend(); ++it) {
    if (const auto* f = std::get_if<m::For>(&(*it)->node)) {
      nest = ::fmt::format("for (size_t {0} = 0; {0} < {1}; ++{0}) {{\n{2}\n}}", f->var,
                           std::get<m::expr::Usize>(f->extent.node).value, fmt::indent(nest));
    } else {
      nest = ::fmt::format("if (!({})) {{\n  {} = 0;\n}} else {{\n{}\n}}",
                           render_expr(std::get<m::If>((*it)->node).cond), ok, fmt::indent(nest));
    }
  }
  std::string text = ::fmt::format("int {} = 1, {} = 1;\n{}\n", ok, in, nest);
  std::vector<std::pair<std::string, std::size_t>> zero{{loop.var, 0}};
  for (const Level& l : box.levels) zero.emplace_back(l.var, 0);
  const std::string base = p + "_o", step = p + "_s";
  text += ::fmt::format("size_t {}, {};\n", base, step);
  auto step_of = [&](const m::Expr& e, std::size_t var) {
    auto one = zero;
    one[var].second = 1;
    return at(::fmt::format("{} = ({}) - {};", step, render_expr(e), base), one);
  };
  for (const m::Expr* e : leaf.strided) {
    text += at(::fmt::format("{} = {};", base, render_expr(*e)), zero) + "\n";
    text += step_of(*e, zero.size() - 1) + "\n";
    text += ::fmt::format("{0} = {0} && {1} == 1;\n", ok, step);
  }
  // The output's steps, innermost level first (its base is still set): each
  // must exceed the span of the levels inside it.
  const std::string span = p + "_span";
  text += ::fmt::format("size_t {} = 0;\n", span);
  for (std::size_t l = box.levels.size(); l-- > 0;) {
    text += step_of(*leaf.strided.back(), l + 1) + "\n";
    text += ::fmt::format("{0} = {0} && {1} > {2} && {1} <= ((size_t)1 << 40);\n", in, step, span);
    text += ::fmt::format("{} += {} * {};\n", span, step, box.levels[l].extent - 1);
  }
  return text + ::fmt::format("{0} = {0} && {1};\n", ok, in);
}

// The leaf's value with element reads that move along the vector loop as
// vector loads and temporaries as their vector locals; `vector` is set when
// any operand is a vector.
m::Expr vectorise(const m::Expr& e, const std::string& v, const std::string& type,
                  const std::map<std::string, std::string>& temporaries, bool& vector) {
  // With no vector type, only the temporaries are renamed.
  if (const auto* index = std::get_if<m::expr::Index>(&e.node)) {
    const auto& base = std::get<m::expr::Ident>(index->base->node);
    if (auto it = temporaries.find(base.name); it != temporaries.end()) {
      vector = true;
      return m::expr::Ident{it->second};
    }
    if (type.empty() || !mentions_any(*index->index, {v})) return e;
    vector = true;
    return m::expr::Ident{::fmt::format("(*(const {}*)&{})", type, render_expr(e))};
  }
  if (const auto* apply = std::get_if<m::expr::Apply>(&e.node)) {
    m::expr::Apply out{apply->op, {}};
    for (const m::Expr& a : apply->args)
      out.args.push_back(vectorise(a, v, type, temporaries, vector));
    return out;
  }
  return e;
}

// The flat position of the current box element: over the outer levels and
// the innermost one's `last` (its variable or its vector number).
std::string flat(const Box& box, const std::string& last, std::size_t last_extent) {
  std::string text;
  for (std::size_t l = 0; l + 1 < box.levels.size(); ++l) {
    const std::size_t inner = l + 2 < box.levels.size() ? box.levels[l + 1].extent : last_extent;
    text = ::fmt::format("({}{}) * {}", text.empty() ? "" : text + " + ", box.levels[l].var, inner);
  }
  return text.empty() ? last : ::fmt::format("{} + {}", text, last);
}

// `body` inside plain loops over the box's levels.
std::string box_loops(const Box& box, const std::string& body) {
  std::string text = body;
  for (std::size_t l = box.levels.size(); l-- > 0;)
    text = ::fmt::format("for (size_t {0} = 0; {0} < {1}; ++{0}) {{\n{2}\n}}", box.levels[l].var,
                         box.levels[l].extent, fmt::indent(text));
  return text;
}

// One step of the summed loop over the whole box, unrolled, in vectors.
std::string step_text(const Box& box, const Leaf& leaf, const std::string& p) {
  const std::string& v = box.levels.back().var;
  const std::size_t per_row = box.levels.back().extent / box.lanes;
  std::map<std::string, std::string> temporaries;
  for (std::size_t t = 0; t < leaf.reduction.temporaries.size(); ++t)
    temporaries.emplace(leaf.reduction.temporaries[t].buffer, ::fmt::format("{}_t{}", p, t));
  std::string body = ::fmt::format("const size_t {} = {}_l * {};\n", v, p, box.lanes);
  const std::size_t acc = leaf.reduction.accumulations[0].stmt;
  for (std::size_t k = 0; k < box.leaf->stmts.size(); ++k) {
    const auto& assign = std::get<m::Assign>(box.leaf->stmts[k].node);
    bool vector = false;
    const m::Expr& value =
        k == acc ? std::get<m::expr::Apply>(assign.value.node).args[1] : assign.value;
    std::string text = render_expr(vectorise(value, v, p + "_vf", temporaries, vector));
    if (!vector) text = ::fmt::format("({}) - ({}_vf){{0}}", text, p);
    if (k == acc) {
      const std::string c = ::fmt::format("{}_c[{}]", p, flat(box, p + "_l", per_row));
      body += ::fmt::format("{0} = {0} + ({1});\n", c, text);
    } else {
      const auto& index = std::get<m::place::Index>(assign.place.node);
      const auto& base = std::get<m::place::Var>(index.base->node);
      body += ::fmt::format("const {}_vf {} = {};\n", p, temporaries.at(base.name), text);
    }
  }
  body.pop_back();
  std::string text = ::fmt::format(
      "#pragma GCC unroll 64\nfor (size_t {0}_l = 0; {0}_l < {1}; ++{0}_l) {{\n{2}\n}}", p, per_row,
      fmt::indent(body));
  for (std::size_t l = box.levels.size() - 1; l-- > 0;)
    text =
        ::fmt::format("#pragma GCC unroll 64\nfor (size_t {0} = 0; {0} < {1}; ++{0}) {{\n{2}\n}}",
                      box.levels[l].var, box.levels[l].extent, fmt::indent(text));
  return text;
}

// The element reads that a step loads as vectors and that move with the
// summed loop but not with the box's outer levels (a matrix product's row
// of B), as rendered text, each once.
void panel_reads(const m::Expr& e, const m::For& loop, const Box& box,
                 const std::map<std::string, std::string>& temporaries,
                 std::vector<std::string>& out) {
  if (const auto* index = std::get_if<m::expr::Index>(&e.node)) {
    const auto* base = std::get_if<m::expr::Ident>(&index->base->node);
    if (base == nullptr || temporaries.contains(base->name)) return;
    std::set<std::string> outer;
    for (std::size_t l = 0; l + 1 < box.levels.size(); ++l) outer.insert(box.levels[l].var);
    const m::Expr& at = *index->index;
    if (!mentions_any(at, {box.levels.back().var}) || !mentions_any(at, {loop.var}) ||
        mentions_any(at, outer))
      return;
    std::string text = render_expr(e);
    if (std::ranges::find(out, text) == out.end()) out.push_back(std::move(text));
    return;
  }
  if (const auto* apply = std::get_if<m::expr::Apply>(&e.node))
    for (const m::Expr& a : apply->args) panel_reads(a, loop, box, temporaries, out);
}

// Prefetches of the panel reads kPrefetchSteps steps ahead (the last step
// near the end of the sum), one per vector of the innermost level.
std::string prefetch_text(const m::For& loop, const Box& box, const Leaf& leaf,
                          const std::string& p) {
  std::map<std::string, std::string> temporaries;
  for (const auto& t : leaf.reduction.temporaries) temporaries.emplace(t.buffer, t.buffer);
  std::vector<std::string> reads;
  for (const m::Stmt& s : box.leaf->stmts)
    panel_reads(std::get<m::Assign>(s.node).value, loop, box, temporaries, reads);
  if (reads.empty()) return "";
  std::string text =
      ::fmt::format("const size_t {0}_p = {1} + {2} < {0}_n ? {1} + {2} : {0}_n - 1;", p, loop.var,
                    kPrefetchSteps);
  const Level& inner = box.levels.back();
  for (const std::string& read : reads)
    for (std::size_t at = 0; at < inner.extent; at += box.lanes)
      text += ::fmt::format("\n{{ const size_t {} = {}_p, {} = {}; __builtin_prefetch(&{}); }}",
                            loop.var, p, inner.var, at, read);
  return text;
}

// Each block's float partials are added to the double totals eight at a time,
// converted in vectors (the box's elements are a multiple of eight).
std::string tile_body(const m::For& loop, const Box& box, const Leaf& leaf, const std::string& p) {
  std::size_t elements = 1;
  for (const Level& l : box.levels) elements *= l.extent;
  const std::size_t vectors = elements / box.lanes;
  const std::string target = render_place_raw(leaf.accumulation->place);
  const std::string element =
      ::fmt::format("{}_d[{}]", p, flat(box, box.levels.back().var, box.levels.back().extent));
  const std::string prefetch = prefetch_text(loop, box, leaf, p);
  return ::fmt::format(
      "typedef float {0}_vf __attribute__((vector_size({1}), aligned(4), may_alias));\n"
      "typedef float {0}_vh __attribute__((vector_size(32), aligned(4), may_alias));\n"
      "typedef double {0}_vd __attribute__((vector_size(64), aligned(8), may_alias));\n"
      "double {0}_d[{2}];\n"
      "{3}\n"
      "const size_t {0}_n = {4};\n"
      "for (size_t {0}_b = 0; {0}_b < {0}_n; {0}_b += {5}) {{\n"
      "  const size_t {0}_e = {0}_n - {0}_b < {5} ? {0}_n : {0}_b + {5};\n"
      "  {0}_vf {0}_c[{6}];\n"
      "  for (size_t {0}_x = 0; {0}_x < {6}; ++{0}_x) {0}_c[{0}_x] = -({0}_vf){{0}};\n"
      "  for (size_t {7} = {0}_b; {7} < {0}_e; ++{7}) {{\n{10}{8}\n  }}\n"
      "  for (size_t {0}_x = 0; {0}_x < {11}; ++{0}_x)\n"
      "    (({0}_vd*){0}_d)[{0}_x] += __builtin_convertvector((({0}_vh*){0}_c)[{0}_x], {0}_vd);\n"
      "}}\n"
      "{9}",
      p, box.lanes * 4, elements, box_loops(box, element + " = " + target + ";"),
      render_expr(loop.extent), kTileBlock, vectors, loop.var,
      fmt::indent(fmt::indent(step_text(box, leaf, p))),
      box_loops(box, target + " = (float)" + element + ";"),
      prefetch.empty() ? "" : fmt::indent(fmt::indent(prefetch)) + "\n", elements / 8);
}

}  // namespace

// `body` inside the box's loops and guards, as the loop nest has them.
std::string guarded_loops(const Box& box, const std::string& body) {
  std::string text = body;
  for (auto it = box.chain.rbegin(); it != box.chain.rend(); ++it) {
    if (const auto* f = std::get_if<m::For>(&(*it)->node))
      text = ::fmt::format("for (size_t {0} = 0; {0} < {1}; ++{0}) {{\n{2}\n}}", f->var,
                           std::get<m::expr::Usize>(f->extent.node).value, fmt::indent(text));
    else
      text = ::fmt::format("if ({}) {{\n{}\n}}", render_expr(std::get<m::If>((*it)->node).cond),
                           fmt::indent(text));
  }
  return text;
}

// A tile that does not fill the arrays (its guards fail somewhere): the same
// blocked sums, in scalars, under the guards.
std::string edge_body(const m::For& loop, const Box& box, const Leaf& leaf, const std::string& p) {
  std::size_t elements = 1;
  for (const Level& l : box.levels) elements *= l.extent;
  std::map<std::string, std::string> temporaries;
  for (std::size_t t = 0; t < leaf.reduction.temporaries.size(); ++t)
    temporaries.emplace(leaf.reduction.temporaries[t].buffer, ::fmt::format("{}_t{}", p, t));
  const std::string at = flat(box, box.levels.back().var, box.levels.back().extent);
  const std::size_t acc = leaf.reduction.accumulations[0].stmt;
  std::string step;
  for (std::size_t k = 0; k < box.leaf->stmts.size(); ++k) {
    const auto& assign = std::get<m::Assign>(box.leaf->stmts[k].node);
    bool vector = false;
    const m::Expr& value =
        k == acc ? std::get<m::expr::Apply>(assign.value.node).args[1] : assign.value;
    const std::string text = render_expr(vectorise(value, "", "", temporaries, vector));
    if (k == acc) {
      step += ::fmt::format("{0}_f[{1}] = {0}_f[{1}] + ({2});\n", p, at, text);
    } else {
      const auto& index = std::get<m::place::Index>(assign.place.node);
      const auto& base = std::get<m::place::Var>(index.base->node);
      step += ::fmt::format("const float {} = {};\n", temporaries.at(base.name), text);
    }
  }
  step.pop_back();
  const std::string target = render_place_raw(leaf.accumulation->place);
  return ::fmt::format(
      "double {0}_d[{1}];\n"
      "for (size_t {0}_x = 0; {0}_x < {1}; ++{0}_x) {0}_d[{0}_x] = 0.0;\n"
      "{2}\n"
      "const size_t {0}_n = {3};\n"
      "for (size_t {0}_b = 0; {0}_b < {0}_n; {0}_b += {4}) {{\n"
      "  const size_t {0}_e = {0}_n - {0}_b < {4} ? {0}_n : {0}_b + {4};\n"
      "  float {0}_f[{1}];\n"
      "  for (size_t {0}_x = 0; {0}_x < {1}; ++{0}_x) {0}_f[{0}_x] = -0.0f;\n"
      "  for (size_t {5} = {0}_b; {5} < {0}_e; ++{5}) {{\n{6}\n  }}\n"
      "  for (size_t {0}_x = 0; {0}_x < {1}; ++{0}_x) {0}_d[{0}_x] += {0}_f[{0}_x];\n"
      "}}\n"
      "{7}",
      p, elements, guarded_loops(box, ::fmt::format("{}_d[{}] = {};", p, at, target)),
      render_expr(loop.extent), kTileBlock, loop.var,
      fmt::indent(fmt::indent(guarded_loops(box, step))),
      guarded_loops(box, ::fmt::format("{} = (float){}_d[{}];", target, p, at)));
}

std::optional<std::string> tile_text(const m::For& loop, const m::Block& kernel,
                                     const std::vector<std::string>& locals, std::size_t id,
                                     const std::string& fallback) {
  const auto box = find_box(loop);
  if (!box) return std::nullopt;
  const auto leaf = find_leaf(loop, *box, kernel, locals);
  if (!leaf) return std::nullopt;
  const std::string p = ::fmt::format("q_T{}", id);
  return ::fmt::format(
      "{{\n{1}\n  if ({0}_ok) {{\n{2}\n  }} else if ({0}_in) {{\n{3}\n  }} else {{\n{4}\n  }}\n}}",
      p, fmt::indent(checks_text(loop, *box, *leaf, p)),
      fmt::indent(fmt::indent(tile_body(loop, *box, *leaf, p))),
      fmt::indent(fmt::indent(edge_body(loop, *box, *leaf, p))),
      fmt::indent(fmt::indent(fallback)));
}

}  // namespace compiler::backends::c::fast
