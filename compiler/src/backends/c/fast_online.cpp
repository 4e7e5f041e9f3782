#include "backends/c/fast_online.h"
#include "visit.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "backends/c/expr.h"
#include "backends/c/fast_reduce.h"
#include "backends/c/fmt.h"

namespace compiler::backends::c::fast {

// Each lane keeps a float maximum and a double sum, and the step computes
// two exponentials: 16 lanes need about twice the vector registers of 8.
// With AVX-512 (32 vector registers) 16 lanes run without spilling and give
// two independent chains per vector; with 16 registers (AVX2, SSE) they
// spill, so those targets take 8. cc builds the text with -march=native,
// and every thread runs the same build, so threads still change no bit;
// machines with and without AVX-512 add the lanes in different orders.
const std::string_view kOnlinePreamble =
    "#if defined(__AVX512F__)\n"
    "#define QUARN_ONLINE_LANES 16\n"
    "#else\n"
    "#define QUARN_ONLINE_LANES 8\n"
    "#endif\n"
    "\n";

namespace {

namespace m = ir::module;
using ir::common::Op;

// Elements per lane group, a macro of the text's preamble.
constexpr std::string_view kLanes = "QUARN_ONLINE_LANES";

// e as the exact tier writes the base of its exponentials.
constexpr float kE = 2.71828175f;

// A read of one element `name[index]`.
struct Element {
  std::string name;
  m::Expr index;
  m::Expr read() const {
    return m::expr::Index{ir::Box<m::Expr>(m::expr::Ident{name}), ir::Box<m::Expr>(index)};
  }
};

std::optional<Element> element_of(const m::Place& place) {
  const auto* index = std::get_if<m::place::Index>(&place.node);
  if (index == nullptr) return std::nullopt;
  const auto* var = std::get_if<m::place::Var>(&index->base->node);
  if (var == nullptr) return std::nullopt;
  return Element{var->name, index->index};
}

bool is(const std::optional<Element>& e, const Element& of) {
  return e && e->name == of.name && e->index == of.index;
}

m::Expr apply(Op op, std::vector<m::Expr> args) {
  return m::expr::Apply{op, std::move(args)};
}

// The two operands of a product, as the float operator or the binary node.
std::optional<std::pair<m::Expr, m::Expr>> product_operands(const m::Expr& e) {
  if (const auto* a = std::get_if<m::expr::Apply>(&e.node);
      a && a->op == Op::Mul && a->args.size() == 2)
    return std::pair{a->args[0], a->args[1]};
  if (const auto* p = std::get_if<m::expr::Mul>(&e.node)) return std::pair{*p->lhs, *p->rhs};
  return std::nullopt;
}

// The loop's carried pair: M (a running maximum), S (the sum) and T (M's
// value before this step's update).
struct Pair {
  Element max, sum, prev;
  std::vector<Element> temporaries;  // every other element the loop writes
};

// Whether `s` is `if (T != M) S = S * e^(T - M);`.
bool is_rescale(const m::Stmt& s, const Pair& p) {
  const auto* i = std::get_if<m::If>(&s.node);
  if (i == nullptr || i->body.stmts.size() != 1) return false;
  if (!(i->cond == apply(Op::Ne, {p.prev.read(), p.max.read()}))) return false;
  const auto* a = std::get_if<m::Assign>(&i->body.stmts[0].node);
  if (a == nullptr || !is(element_of(a->place), p.sum)) return false;
  const auto operands = product_operands(a->value);
  const m::Expr factor =
      apply(Op::Pow, {m::expr::Float{kE}, apply(Op::Sub, {p.prev.read(), p.max.read()})});
  return operands && operands->first == p.sum.read() && operands->second == factor;
}

bool is_local(const Element& e, const std::vector<std::string>& locals) {
  return std::holds_alternative<m::expr::Usize>(e.index.node) &&
         std::ranges::find(locals, e.name) != locals.end();
}

std::size_t uses(const m::Block& block, const std::string& name) {
  std::vector<std::pair<std::string, const m::Expr*>> names;
  collect_block_names(block, names);
  return static_cast<std::size_t>(
      std::ranges::count_if(names, [&](const auto& n) { return n.first == name; }));
}

// The statements after the first two: the rescale, updates `S = S + e` at the
// top level, and writes to kernel-local temporaries, each first written at
// the top level before it is read and used nowhere outside the loop.
bool check_rest(const m::For& loop, const m::Block& kernel, const std::vector<std::string>& locals,
                Pair& p) {
  std::set<std::string> written{p.prev.name};
  std::size_t rescales = 0;
  for (std::size_t k = 2; k < loop.body.stmts.size(); ++k) {
    const m::Stmt& s = loop.body.stmts[k];
    if (is_rescale(s, p)) {
      ++rescales;
      continue;
    }
    std::vector<std::pair<std::string, const m::Expr*>> reads;
    const auto* a = std::get_if<m::Assign>(&s.node);
    if (const auto* i = std::get_if<m::If>(&s.node)) {
      collect_names(i->cond, reads);
      for (const m::Stmt& inner : i->body.stmts) {
        const auto* ia = std::get_if<m::Assign>(&inner.node);
        const auto target = ia == nullptr ? std::nullopt : element_of(ia->place);
        if (!target || !written.contains(target->name) || !is_local(*target, locals)) return false;
        collect_names(ia->value, reads);
      }
    } else if (a != nullptr) {
      const auto target = element_of(a->place);
      if (!target) return false;
      collect_names(a->value, reads);
      if (is(target, p.sum)) {
        const auto* add = std::get_if<m::expr::Apply>(&a->value.node);
        if (add == nullptr || add->op != Op::Add || add->args.size() != 2 ||
            !(add->args[0] == p.sum.read()))
          return false;
        reads.erase(
            std::ranges::find(reads, p.sum.name, &std::pair<std::string, const m::Expr*>::first));
      } else {
        if (is(target, p.max) || target->name == p.prev.name || !is_local(*target, locals))
          return false;
        if (!written.contains(target->name)) p.temporaries.push_back(*target);
        written.insert(target->name);
      }
    } else {
      return false;
    }
    for (const auto& [name, at] : reads) {
      if (name == p.sum.name) return false;
      if (std::ranges::find(locals, name) != locals.end() && name != p.max.name &&
          !written.contains(name))
        return false;
    }
  }
  if (rescales != 1) return false;
  for (const Element& t : p.temporaries)
    if (uses(kernel, t.name) != uses(loop.body, t.name)) return false;
  return uses(kernel, p.prev.name) == uses(loop.body, p.prev.name);
}

std::optional<Pair> find_pair(const m::For& loop, const m::Block& kernel,
                              const std::vector<std::string>& locals) {
  if (loop.body.stmts.size() < 4) return std::nullopt;
  const auto* copy = std::get_if<m::Assign>(&loop.body.stmts[0].node);
  const auto* update = std::get_if<m::Assign>(&loop.body.stmts[1].node);
  if (copy == nullptr || update == nullptr) return std::nullopt;
  const auto max = element_of(update->place);
  const auto prev = element_of(copy->place);
  const auto sum = find_promoted(loop);
  if (!max || !prev || !sum || !is_local(*prev, locals)) return std::nullopt;
  const auto* fold = std::get_if<m::expr::Apply>(&update->value.node);
  if (fold == nullptr || fold->op != Op::Max || fold->args.size() != 2 ||
      !(fold->args[0] == max->read()))
    return std::nullopt;
  if (!(copy->value == max->read())) return std::nullopt;
  std::vector<std::pair<std::string, const m::Expr*>> names;
  collect_names(max->index, names);
  if (std::ranges::any_of(names, [&](const auto& n) { return n.first == loop.var; }))
    return std::nullopt;
  collect_names(fold->args[1], names);
  if (std::ranges::any_of(names, [&](const auto& n) { return n.first == max->name; }))
    return std::nullopt;
  Pair p{*max, *element_of(*sum), *prev, {}};
  if (p.max.name == p.sum.name || p.prev.name == p.max.name || p.prev.name == p.sum.name)
    return std::nullopt;
  if (!check_rest(loop, kernel, locals, p)) return std::nullopt;
  return p;
}

// `block` with every access to element `from` replaced by the name `to`.
m::Block rename(const m::Block& block, const Element& from, const std::string& to) {
  return replace_element(
      block, m::place::Index{ir::Box<m::Place>(m::place::Var{from.name}), from.index}, to);
}

bool reads_memory(const m::Expr& e) {
  std::vector<std::pair<std::string, const m::Expr*>> names;
  collect_names(e, names);
  return std::ranges::any_of(names, [](const auto& n) { return n.second != nullptr; });
}

// `block` with each `if (c) p = v;` whose v reads no memory as a select on
// the bits, `p = select(c, v, p)`, or for a rescale `p = p * f` as `p = p *
// select(c, f, 1)`: a float operation under a branch would keep the lanes
// from vectorising. Multiplying by 1 changes no value.
m::Block selects(const m::Block& block) {
  m::Block out;
  for (const m::Stmt& s : block.stmts) {
    const auto* i = std::get_if<m::If>(&s.node);
    const auto* a = i != nullptr && i->body.stmts.size() == 1
                        ? std::get_if<m::Assign>(&i->body.stmts[0].node)
                        : nullptr;
    const auto* var = a == nullptr ? nullptr : std::get_if<m::place::Var>(&a->place.node);
    if (var == nullptr || reads_memory(a->value)) {
      out.stmts.push_back(s);
      continue;
    }
    const std::string cond = render_expr(i->cond);
    const auto operands = product_operands(a->value);
    std::string text;
    if (operands && operands->first == m::Expr{m::expr::Ident{var->name}})
      text = ::fmt::format("{} * quarn_fast_select({}, {}, 1.0f)", var->name, cond,
                           render_expr(operands->second));
    else
      text = ::fmt::format("quarn_fast_select({}, {}, {})", cond, render_expr(a->value), var->name);
    out.stmts.push_back(m::Assign{m::expr::Ident{text}, a->place});
  }
  return out;
}

}  // namespace

std::optional<std::string> online_text(
    const m::For& loop, const m::Block& kernel, const std::vector<std::string>& locals,
    std::size_t id, const std::function<std::string(const m::Block&)>& render_block) {
  const auto pair = find_pair(loop, kernel, locals);
  if (!pair) return std::nullopt;
  const std::string p = ::fmt::format("q_O{}", id);
  m::Block lane = rename(rename(loop.body, pair->max, p + "_ml"), pair->sum, p + "_sl");
  std::string temps = ::fmt::format("float {}_pv;\n", p);
  lane = rename(lane, pair->prev, p + "_pv");
  for (std::size_t t = 0; t < pair->temporaries.size(); ++t) {
    lane = rename(lane, pair->temporaries[t], ::fmt::format("{}_t{}", p, t));
    temps += ::fmt::format("float {}_t{};\n", p, t);
  }
  lane = selects(lane);
  const m::Block tail = rename(loop.body, pair->sum, p + "_S");
  const std::string max = render_expr(pair->max.read()), sum = render_expr(pair->sum.read());
  return ::fmt::format(
      "{{\n"
      "  const size_t {0}_n = {1};\n"
      "  const size_t {0}_v = {0}_n - {0}_n % {2};\n"
      "  float {0}_m[{2}];\n"
      "  double {0}_s[{2}];\n"
      "  for (size_t {0}_j = 0; {0}_j < {2}; ++{0}_j) {{\n"
      "    {0}_m[{0}_j] = -INFINITY;\n"
      "    {0}_s[{0}_j] = 0.0;\n"
      "  }}\n"
      "  for (size_t {0}_k = 0; {0}_k < {0}_v; {0}_k += {2}) {{\n"
      "    #pragma omp simd\n"
      "    for (size_t {0}_j = 0; {0}_j < {2}; ++{0}_j) {{\n"
      "      const size_t {3} = {0}_k + {0}_j;\n"
      "{4}"
      "      float {0}_ml = {0}_m[{0}_j];\n"
      "      double {0}_sl = {0}_s[{0}_j];\n"
      "{5}\n"
      "      {0}_m[{0}_j] = {0}_ml;\n"
      "      {0}_s[{0}_j] = {0}_sl;\n"
      "    }}\n"
      "  }}\n"
      "  double {0}_S = {7};\n"
      "  for (size_t {0}_j = 0; {0}_j < {2}; ++{0}_j) {{\n"
      "    const float {0}_to = quarn_fmaxf({6}, {0}_m[{0}_j]);\n"
      "    const double {0}_a = {6} == {0}_to ? {0}_S : {0}_S * quarn_expf({6} - {0}_to);\n"
      "    const double {0}_b = {0}_m[{0}_j] == {0}_to ? {0}_s[{0}_j] : {0}_s[{0}_j] * "
      "quarn_expf({0}_m[{0}_j] - {0}_to);\n"
      "    {0}_S = {0}_a + {0}_b;\n"
      "    {6} = {0}_to;\n"
      "  }}\n"
      "  for (size_t {3} = {0}_v; {3} < {0}_n; ++{3}) {{\n{8}\n  }}\n"
      "  {7} = (float){0}_S;\n"
      "}}",
      p, render_expr(loop.extent), kLanes, loop.var,
      fmt::indent(fmt::indent(fmt::indent(temps))) + "\n",
      fmt::indent(fmt::indent(fmt::indent(render_block(lane)))), max, sum,
      fmt::indent(fmt::indent(render_block(tail))));
}

}  // namespace compiler::backends::c::fast
