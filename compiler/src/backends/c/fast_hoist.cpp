/*
 * Rewrites a kernel body so that buffer data and shape or layout entries are read through named
 * locals, whose declarations are gathered on the side. hoist_kernel walks the block with a Hoister
 * that shares the caller's Hoisted record. stmt rewrites the expressions and places of each
 * statement, and expr and place replace `.data[i]`, `.shape[c]` and `.layout[c]` of a parameter
 * view or listed local with plain names. Each declaration goes once, by try_emplace, into the
 * pointers, sizes or local_sizes map, so repeated reads reuse one local. The tree is rebuilt, not
 * changed in place.
 */
#include "backends/c/fast_hoist.h"
#include "visit.h"

#include <fmt/format.h>

namespace compiler::backends::c::fast {

namespace {

namespace m = ir::module;

// The parameter array `readonlys[k]` or `writeables[k]`: 'r' or 'w' and k.
struct ParamView {
  char kind = 'r';
  std::size_t index = 0;
};

// Matches only a literal index into `readonlys` or `writeables`; a view selected by a computed
// index yields none and is left as written.
std::optional<ParamView> param_view(const m::Expr& expr) {
  const auto* index = std::get_if<m::expr::Index>(&expr.node);
  if (index == nullptr) return std::nullopt;
  const auto* base = std::get_if<m::expr::Ident>(&index->base->node);
  const auto* k = std::get_if<m::expr::Usize>(&index->index->node);
  if (base == nullptr || k == nullptr) return std::nullopt;
  if (base->name == "readonlys") return ParamView{'r', k->value};
  if (base->name == "writeables") return ParamView{'w', k->value};
  return std::nullopt;
}

// As a place only `writeables[k]` matches; `readonlys[k]` yields none here.
std::optional<ParamView> param_view(const m::Place& place) {
  const auto* index = std::get_if<m::place::Index>(&place.node);
  if (index == nullptr) return std::nullopt;
  const auto* base = std::get_if<m::place::Var>(&index->base->node);
  const auto* k = std::get_if<m::expr::Usize>(&index->index.node);
  if (base == nullptr || k == nullptr || base->name != "writeables") return std::nullopt;
  return ParamView{'w', k->value};
}

std::string_view array_name(char kind) {
  return kind == 'r' ? "readonlys" : "writeables";
}

class Hoister {
 public:
  Hoister(const std::set<std::string>& locals, bool restrict_data, Hoisted& hoisted)
      : locals_(locals), restrict_(restrict_data ? "restrict " : ""), hoisted_(hoisted) {}

  m::Block block(const m::Block& b) {
    m::Block out;
    for (const m::Stmt& s : b.stmts) out.stmts.push_back(stmt(s));
    return out;
  }

 private:
  // For `readonlys[3]` this returns q_r3 and records `const float* restrict q_r3 =
  // readonlys[3].data;`, dropping const for writeables and restrict when restrict_data is false.
  // Later uses find the entry present and keep it.
  std::string data_name(const ParamView& v) {
    const std::string name = ::fmt::format("q_{}{}", v.kind, v.index);
    hoisted_.pointers.try_emplace(
        name, ::fmt::format("{}float* {}{} = {}[{}].data;", v.kind == 'r' ? "const " : "",
                            restrict_, name, array_name(v.kind), v.index));
    return name;
  }

  // A shape or layout entry `c` of a parameter view or a local.
  std::optional<std::string> size_name(const m::expr::Index& index) {
    const auto* field = std::get_if<m::expr::Field>(&index.base->node);
    const auto* c = std::get_if<m::expr::Usize>(&index.index->node);
    // Only constant entries of shape or layout become names; data and rank yield none.
    // `readonlys[2].shape[1]` becomes q_r2_s1, while a listed local t's `t.layout[0]` becomes
    // q_t_l0, read from t_layout[0] and recorded in local_sizes, not sizes.
    if (field == nullptr || c == nullptr || field->field == m::FieldName::Data ||
        field->field == m::FieldName::Rank)
      return std::nullopt;
    const char letter = field->field == m::FieldName::Shape ? 's' : 'l';
    const std::string_view member = m::field_name(field->field);
    if (auto v = param_view(*field->base)) {
      const std::string name = ::fmt::format("q_{}{}_{}{}", v->kind, v->index, letter, c->value);
      hoisted_.sizes.try_emplace(
          name, ::fmt::format("const size_t {} = {}[{}].{}[{}];", name, array_name(v->kind),
                              v->index, member, c->value));
      return name;
    }
    const auto* local = std::get_if<m::expr::Ident>(&field->base->node);
    if (local == nullptr || !locals_.contains(local->name)) return std::nullopt;
    const std::string name = ::fmt::format("q_{}_{}{}", local->name, letter, c->value);
    hoisted_.local_sizes.try_emplace(
        name, ::fmt::format("const size_t {} = {}_{}[{}];", name, local->name, member, c->value));
    return name;
  }

  // The data pointer of a parameter view or local, as a name.
  std::optional<std::string> data_of(const m::Expr& base) {
    if (auto v = param_view(base)) return data_name(*v);
    const auto* local = std::get_if<m::expr::Ident>(&base.node);
    // A listed local's data is named `<name>_data`, and nothing is recorded for it.
    if (local != nullptr && locals_.contains(local->name)) return local->name + "_data";
    return std::nullopt;
  }

  m::Expr expr(const m::Expr& e);
  m::Place place(const m::Place& p);
  m::Stmt stmt(const m::Stmt& s);

  const std::set<std::string>& locals_;
  std::string restrict_;
  Hoisted& hoisted_;
};

template <class T>
ir::Box<T> boxed(T value) {
  return ir::Box<T>(std::move(value));
}

m::Expr Hoister::expr(const m::Expr& e) {
  // An index is tried first as a hoisted size, then as an element of a parameter's or local's data
  // with its index rewritten, and otherwise is rebuilt from its rewritten base and index.
  if (const auto* index = std::get_if<m::expr::Index>(&e.node)) {
    if (auto name = size_name(*index)) return m::expr::Ident{*name};
    if (const auto* field = std::get_if<m::expr::Field>(&index->base->node);
        field != nullptr && field->field == m::FieldName::Data) {
      if (auto name = data_of(*field->base))
        return m::expr::Index{boxed(m::Expr(m::expr::Ident{*name})), boxed(expr(*index->index))};
    }
    return m::expr::Index{boxed(expr(*index->base)), boxed(expr(*index->index))};
  }
  if (const auto* apply = std::get_if<m::expr::Apply>(&e.node)) {
    m::expr::Apply out{apply->op, {}};
    for (const m::Expr& a : apply->args) out.args.push_back(expr(a));
    return out;
  }
  // Index arithmetic and comparisons: rewrite both operands.
  return std::visit(
      [&](const auto& node) -> m::Expr {
        using T = std::decay_t<decltype(node)>;
        // Any node with lhs and rhs members is rebuilt with both operands rewritten; other nodes,
        // such as identifiers and literals, are copied unchanged.
        if constexpr (requires {
                        node.lhs;
                        node.rhs;
                      }) {
          return T{boxed(expr(*node.lhs)), boxed(expr(*node.rhs))};
        } else {
          return node;
        }
      },
      e.node);
}

m::Place Hoister::place(const m::Place& p) {
  const auto* index = std::get_if<m::place::Index>(&p.node);
  // Places that are not indexed are kept as they are.
  if (index == nullptr) return p;
  if (const auto* field = std::get_if<m::place::Field>(&index->base->node);
      field != nullptr && field->field == m::FieldName::Data) {
    std::optional<std::string> name;
    if (auto v = param_view(*field->base)) name = data_name(*v);
    // Both checks run; a base matching neither falls through to rebuilding the index with its base
    // rewritten recursively.
    if (const auto* var = std::get_if<m::place::Var>(&field->base->node);
        var != nullptr && locals_.contains(var->name))
      name = var->name + "_data";
    if (name) return m::place::Index{boxed(m::Place(m::place::Var{*name})), expr(index->index)};
  }
  return m::place::Index{boxed(place(*index->base)), expr(index->index)};
}

// The hoist rewrites the expressions of assignments, loops, conditions and
// lets; the other statements stay as they are.
m::Stmt Hoister::stmt(const m::Stmt& s) {
  return std::visit(overloaded{
                        [&](const m::Assign& a) -> m::Stmt {
                          return m::Assign{expr(a.value), place(a.place)};
                        },
                        [&](const m::For& f) -> m::Stmt {
                          return m::For{f.var, block(f.body), expr(f.extent)};
                        },
                        [&](const m::If& i) -> m::Stmt {
                          return m::If{block(i.body), expr(i.cond)};
                        },
                        [&](const m::Let& l) -> m::Stmt {
                          return m::Let{l.ty, l.name, expr(l.value)};
                        },
                        [&](const m::Alloc&) { return s; },
                        [&](const m::StackAlloc&) { return s; },
                        [&](const m::Free&) { return s; },
                        [&](const m::Dispatch&) { return s; },
                        [&](const m::Return&) { return s; },
                    },
                    s.node);
}

}  // namespace

m::Block hoist_kernel(const m::Block& body, const std::set<std::string>& locals, bool restrict_data,
                      Hoisted& hoisted) {
  // Each call uses a fresh Hoister, but `hoisted` belongs to the caller: entries already present
  // are kept and new ones are added.
  return Hoister(locals, restrict_data, hoisted).block(body);
}

}  // namespace compiler::backends::c::fast
