/*
 * Recognises loops that the fast tier can split into independent partial results, and rewrites
 * single array elements into plain names. find_reduction accepts a loop body made only of element
 * stores and sorts each one: an accumulation `b[i] = op(b[i], e)` whose index ignores the loop
 * variable, a kernel-local temporary at a constant index, or a store indexed by the loop variable.
 * It then checks, by counting name occurrences, that nothing else touches those elements. find_jam
 * runs the same test on an inner body as if that body looped over the outer variable.
 * find_promoted picks a loop's sum element, and replace_element and collect_names serve the
 * rewriting of loops into lanes; every match is by structural equality of expressions.
 */
#include "backends/c/fast_reduce.h"
#include "visit.h"

#include <algorithm>
#include <map>

namespace compiler::backends::c::fast {

namespace {

namespace m = ir::module;
using ir::common::Op;
using Names = std::vector<std::pair<std::string, const m::Expr*>>;

// The buffer name and index of an element store `name[index]`.
std::optional<std::pair<std::string, const m::Expr*>> element(const m::Place& place) {
  const auto* index = std::get_if<m::place::Index>(&place.node);
  if (index == nullptr) return std::nullopt;
  const auto* var = std::get_if<m::place::Var>(&index->base->node);
  if (var == nullptr) return std::nullopt;
  return std::pair{var->name, &index->index};
}

// Index names are appended before the buffer's own entry, so for a store the buffer is always the
// last entry this adds; private_to_iteration relies on that order.
void collect_place(const m::Place& place, Names& out) {
  if (auto e = element(place)) {
    collect_names(*e->second, out);
    out.emplace_back(e->first, e->second);
  }
}

// Collects every name a block reads or writes, the value before the place, including loop extents
// and conditions; loop variables and let names are not entries themselves, so counts below see
// only uses.
void collect_block(const m::Block& block, Names& out) {
  for (const m::Stmt& s : block.stmts) {
    std::visit(overloaded{
                   [&](const m::Assign& a) {
                     collect_names(a.value, out);
                     collect_place(a.place, out);
                   },
                   [&](const m::For& f) {
                     collect_names(f.extent, out);
                     collect_block(f.body, out);
                   },
                   [&](const m::If& i) {
                     collect_names(i.cond, out);
                     collect_block(i.body, out);
                   },
                   [&](const m::Let& l) { collect_names(l.value, out); },
                   [](const m::Alloc&) {},
                   [](const m::StackAlloc&) {},
                   [](const m::Free&) {},
                   [](const m::Dispatch&) {},
                   [](const m::Return&) {},
               },
               s.node);
  }
}

std::size_t count(const Names& names, const std::string& name) {
  return static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [&](const auto& n) { return n.first == name; }));
}

bool mentions(const m::Expr& expr, const std::string& name) {
  Names names;
  collect_names(expr, names);
  return count(names, name) > 0;
}

// `place = op(place, e)` with op a reassociable reduction operator.
std::optional<Op> accumulation_op(const m::Assign& assign) {
  const auto* apply = std::get_if<m::expr::Apply>(&assign.value.node);
  if (apply == nullptr || apply->args.size() != 2) return std::nullopt;
  if (apply->op != Op::Add && apply->op != Op::Mul && apply->op != Op::Max && apply->op != Op::Min)
    return std::nullopt;
  const auto target = element(assign.place);
  // The first operand must read exactly the stored element: `s[0] = s[0] + x[i]` gives Add, while
  // `s[0] = x[i] + s[0]` gives none.
  const auto* read = std::get_if<m::expr::Index>(&apply->args[0].node);
  if (!target || read == nullptr) return std::nullopt;
  const auto* base = std::get_if<m::expr::Ident>(&read->base->node);
  if (base == nullptr || base->name != target->first || !(*read->index == *target->second))
    return std::nullopt;
  return apply->op;
}

// accumulation_op, also for a product or sum the lowering wrote with the
// binary operator nodes (the online form's rescale `p = p * e`).
std::optional<Op> update_op(const m::Assign& assign) {
  if (auto op = accumulation_op(assign)) return op;
  const auto target = element(assign.place);
  const m::Expr* lhs = nullptr;
  std::optional<Op> op;
  // An expression holds one node kind, so at most one of these two branches sets lhs and op.
  if (const auto* mul = std::get_if<m::expr::Mul>(&assign.value.node))
    lhs = &*mul->lhs, op = Op::Mul;
  if (const auto* add = std::get_if<m::expr::Add>(&assign.value.node))
    lhs = &*add->lhs, op = Op::Add;
  if (!target || lhs == nullptr) return std::nullopt;
  const auto* read = std::get_if<m::expr::Index>(&lhs->node);
  if (read == nullptr) return std::nullopt;
  const auto* base = std::get_if<m::expr::Ident>(&read->base->node);
  if (base == nullptr || base->name != target->first || !(*read->index == *target->second))
    return std::nullopt;
  return op;
}

// Whether every use of temporary `t` in the body reads or writes element
// `index`, and the first use is a store.
bool private_to_iteration(const m::Block& body, const std::string& t, std::size_t index) {
  bool seen = false;
  for (const m::Stmt& s : body.stmts) {
    // std::get assumes every statement is an assignment; find_reduction has already rejected
    // bodies with any other kind before calling this.
    const auto& assign = std::get<m::Assign>(s.node);
    Names names;
    collect_names(assign.value, names);
    collect_place(assign.place, names);
    for (const auto& [name, at] : names) {
      if (name != t) continue;
      // A bare name (null index) or any index other than the recorded constant disqualifies the
      // temporary.
      const auto* c = at == nullptr ? nullptr : std::get_if<m::expr::Usize>(&at->node);
      if (c == nullptr || c->value != index) return false;
      // The first occurrence must be the statement's store, which collect_place appended last; a
      // read in the value, as in `t[0] = t[0] * 2`, comes earlier in names and fails.
      if (!seen && &name != &names.back().first) return false;  // read before written
      seen = true;
    }
  }
  return true;
}

// Every assignment in `block`, at any depth, and the variables of the loops
// inside it.
void collect_assigns(const m::Block& block, std::vector<const m::Assign*>& assigns,
                     std::vector<std::string>& vars) {
  for (const m::Stmt& s : block.stmts) {
    std::visit(overloaded{
                   [&](const m::Assign& a) { assigns.push_back(&a); },
                   [&](const m::If& i) { collect_assigns(i.body, assigns, vars); },
                   [&](const m::For& f) {
                     vars.push_back(f.var);
                     collect_assigns(f.body, assigns, vars);
                   },
                   [](const m::Let&) {},
                   [](const m::Alloc&) {},
                   [](const m::StackAlloc&) {},
                   [](const m::Free&) {},
                   [](const m::Dispatch&) {},
                   [](const m::Return&) {},
               },
               s.node);
  }
}

// Only reads of `buffer[index]` become `to`; an index node that does not match is returned as it
// is, and the recursion passes through Apply arguments and nodes with lhs and rhs.
m::Expr replace_in(const m::Expr& e, const std::string& buffer, const m::Expr& index,
                   const std::string& to) {
  if (const auto* at = std::get_if<m::expr::Index>(&e.node)) {
    const auto* base = std::get_if<m::expr::Ident>(&at->base->node);
    if (base != nullptr && base->name == buffer && *at->index == index) return m::expr::Ident{to};
    return e;
  }
  if (const auto* apply = std::get_if<m::expr::Apply>(&e.node)) {
    m::expr::Apply out{apply->op, {}};
    for (const m::Expr& a : apply->args) out.args.push_back(replace_in(a, buffer, index, to));
    return out;
  }
  return std::visit(
      [&](const auto& node) -> m::Expr {
        using T = std::decay_t<decltype(node)>;
        if constexpr (requires {
                        node.lhs;
                        node.rhs;
                      }) {
          return T{ir::Box<m::Expr>(replace_in(*node.lhs, buffer, index, to)),
                   ir::Box<m::Expr>(replace_in(*node.rhs, buffer, index, to))};
        } else {
          return node;
        }
      },
      e.node);
}

}  // namespace

std::optional<m::Place> find_promoted(const m::For& loop) {
  std::vector<const m::Assign*> assigns;
  // Starts with the loop's own variable; collect_assigns adds each nested loop's variable, so the
  // sum's index must stay fixed across the whole nest.
  std::vector<std::string> vars{loop.var};
  collect_assigns(loop.body, assigns, vars);
  Names names;
  collect_block(loop.body, names);
  for (const m::Assign* candidate : assigns) {
    // A candidate must be an Add accumulation at any depth; Mul updates of the same element are
    // allowed below as rescales.
    if (accumulation_op(*candidate) != Op::Add) continue;
    const auto [buffer, index] = *element(candidate->place);
    if (std::ranges::any_of(vars, [&](const std::string& v) { return mentions(*index, v); }))
      continue;
    std::size_t updates = 0;
    bool only_updates = true;
    for (const m::Assign* a : assigns) {
      const auto target = element(a->place);
      if (!target || target->first != buffer) continue;
      const auto op = update_op(*a);
      // Every store to the candidate's buffer must be an Add or Mul update of the very same
      // element.
      only_updates = only_updates && (op == Op::Add || op == Op::Mul) && *target->second == *index;
      ++updates;
    }
    // Each update contributes one read and one write of the buffer, so exactly twice the updates
    // means nothing else in the loop reads it; with `s[0] = s[0] + e` and `s[0] = s[0] * f`,
    // updates is 2 and the count must be 4.
    if (only_updates && count(names, buffer) == 2 * updates) return candidate->place;
  }
  return std::nullopt;
}

m::Block replace_element(const m::Block& block, const m::Place& place, const std::string& to) {
  // Precondition: place is an element `name[index]`; the dereference assumes element found one.
  const auto [buffer, index] = *element(place);
  m::Block out;
  for (const m::Stmt& s : block.stmts) {
    out.stmts.push_back(std::visit(
        overloaded{
            [&](const m::Assign& a) -> m::Stmt {
              const auto target = element(a.place);
              // A store to the element becomes a store to the plain variable `to`; stores
              // elsewhere keep their place, though their values are still rewritten.
              const bool here = target && target->first == buffer && *target->second == *index;
              return m::Assign{replace_in(a.value, buffer, *index, to),
                               here ? m::Place(m::place::Var{to}) : a.place};
            },
            [&](const m::If& i) -> m::Stmt {
              return m::If{replace_element(i.body, place, to),
                           replace_in(i.cond, buffer, *index, to)};
            },
            [&](const m::For& f) -> m::Stmt {
              // Loop extents are kept unchanged; only the body is rewritten.
              return m::For{f.var, replace_element(f.body, place, to), f.extent};
            },
            [&](const m::Let&) { return s; },
            [&](const m::Alloc&) { return s; },
            [&](const m::StackAlloc&) { return s; },
            [&](const m::Free&) { return s; },
            [&](const m::Dispatch&) { return s; },
            [&](const m::Return&) { return s; },
        },
        s.node));
  }
  return out;
}

void collect_names(const m::Expr& expr, Names& out) {
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, m::expr::Ident>) {
          // A null pointer marks a plain name; an indexed read records its index, which lets
          // callers tell memory reads apart and check constant indices.
          out.emplace_back(node.name, nullptr);
        } else if constexpr (std::is_same_v<T, m::expr::Index>) {
          collect_names(*node.index, out);
          if (const auto* base = std::get_if<m::expr::Ident>(&node.base->node))
            out.emplace_back(base->name, &*node.index);
          else
            collect_names(*node.base, out);
        } else if constexpr (std::is_same_v<T, m::expr::Apply>) {
          for (const m::Expr& a : node.args) collect_names(a, out);
        } else if constexpr (std::is_same_v<T, m::expr::Field>) {
          collect_names(*node.base, out);
        } else if constexpr (std::is_same_v<T, m::expr::Convert>) {
          collect_names(*node.operand, out);
        } else if constexpr (requires {
                               node.lhs;
                               node.rhs;
                             }) {
          collect_names(*node.lhs, out);
          collect_names(*node.rhs, out);
        }
      },
      expr.node);
}

std::optional<Reduction> find_reduction(const m::For& loop, const m::Block& kernel,
                                        const std::vector<std::string>& locals) {
  Reduction found;
  std::vector<std::string> stores;  // other elements written, one per iteration
  for (std::size_t k = 0; k < loop.body.stmts.size(); ++k) {
    const auto* assign = std::get_if<m::Assign>(&loop.body.stmts[k].node);
    if (assign == nullptr) return std::nullopt;
    const auto target = element(assign->place);
    if (!target) return std::nullopt;
    const auto [name, index] = *target;
    const auto* constant = std::get_if<m::expr::Usize>(&index->node);
    const bool local = std::ranges::find(locals, name) != locals.end();
    // Tested first, so a local buffer at a constant index that updates itself counts as an
    // accumulation, not a temporary.
    if (auto op = accumulation_op(*assign); op && !mentions(*index, loop.var)) {
      found.accumulations.push_back({k, *op, assign->place});
    } else if (local && constant != nullptr) {
      // Only the first store's constant index is recorded; private_to_iteration later rejects any
      // use at another index.
      if (std::ranges::none_of(found.temporaries, [&](const auto& t) { return t.buffer == name; }))
        found.temporaries.push_back({name, constant->value});
    } else if (mentions(*index, loop.var)) {
      stores.push_back(name);
    } else {
      // Any other store at an index that does not vary with the loop variable rejects the loop.
      return std::nullopt;
    }
  }
  if (found.accumulations.empty()) return std::nullopt;
  Names in_loop, in_kernel;
  collect_block(loop.body, in_loop);
  collect_block(kernel, in_kernel);
  for (const Accumulation& a : found.accumulations)
    if (count(in_loop, element(a.place)->first) != 2) return std::nullopt;
  for (const std::string& s : stores)
    if (count(in_loop, s) != 1) return std::nullopt;
  for (const Temporary& t : found.temporaries) {
    // Equal counts mean the temporary is used nowhere in the kernel outside this loop.
    if (count(in_kernel, t.buffer) != count(in_loop, t.buffer)) return std::nullopt;
    if (!private_to_iteration(loop.body, t.buffer, t.index)) return std::nullopt;
  }
  return found;
}

std::optional<Jam> find_jam(const m::For& outer, const m::Block& kernel,
                            const std::vector<std::string>& locals) {
  if (outer.body.stmts.size() != 1) return std::nullopt;
  const auto* inner = std::get_if<m::For>(&outer.body.stmts[0].node);
  // The inner extent must not vary with the outer variable, since the body is re-tested as a loop
  // over that variable.
  if (inner == nullptr || mentions(inner->extent, outer.var)) return std::nullopt;
  // An inner loop that is a reduction itself runs faster as one.
  if (find_reduction(*inner, kernel, locals)) return std::nullopt;
  // The inner body as the body of a loop over the outer variable.
  const m::For over_outer{outer.var, inner->body, outer.extent};
  // Example: `for r { for c { acc[c] = acc[c] + a[r * n + c]; } }`. Over r, acc[c] ignores r and
  // is an accumulation, while over c it is a store occurring twice, so the inner test above fails
  // and the jam is accepted.
  auto reduction = find_reduction(over_outer, kernel, locals);
  if (!reduction) return std::nullopt;
  // Every statement accumulates or sets a temporary: nothing else is
  // written once per r.
  std::size_t temporary_stores = 0;
  for (const m::Stmt& s : inner->body.stmts) {
    // std::get and the dereference rely on find_reduction having accepted only element stores.
    const auto target = element(std::get<m::Assign>(s.node).place);
    if (std::ranges::any_of(reduction->temporaries,
                            [&](const Temporary& t) { return t.buffer == target->first; }))
      ++temporary_stores;
  }
  // Each statement that sets a temporary counts once, so two stores to the same temporary both
  // count towards the total here.
  if (reduction->accumulations.size() + temporary_stores != inner->body.stmts.size())
    return std::nullopt;
  return Jam{inner, std::move(*reduction)};
}

void collect_block_names(const m::Block& block, Names& out) {
  // Exposes collect_block with the same entries and order.
  collect_block(block, out);
}

}  // namespace compiler::backends::c::fast
