#include "backends/c/fast.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "backends/c/expr.h"
#include "backends/c/fast_accumulate.h"
#include "backends/c/fast_hoist.h"
#include "backends/c/fast_math.h"
#include "backends/c/fast_online.h"
#include "backends/c/fast_reduce.h"
#include "backends/c/fast_tile.h"
#include "backends/c/fmt.h"
#include "backends/c/render.h"
#include "backends/c/stmt.h"

namespace compiler::backends::c {

namespace {

namespace m = ir::module;
using ir::common::Op;

// fmaxf and fminf as comparisons cc can vectorise: the other operand when
// one is NaN, the first when they compare equal (as glibc does). The
// reductions over them start from NaN, which both ignore.
constexpr std::string_view kFastPreamble =
    "static inline float quarn_fmaxf(float a, float b) { return (b > a || a != a) ? b : a; }\n"
    "static inline float quarn_fminf(float a, float b) { return (b < a || a != a) ? b : a; }\n"
    "#pragma omp declare reduction(quarn_max : float : omp_out = quarn_fmaxf(omp_out, omp_in)) "
    "initializer(omp_priv = NAN)\n"
    "#pragma omp declare reduction(quarn_min : float : omp_out = quarn_fminf(omp_out, omp_in)) "
    "initializer(omp_priv = NAN)\n"
    "\n";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// The exact renderer's text with the fast functions: e raised to x (the
// exact tier's exp) becomes quarn_expf(x), logf, fmaxf and fminf their
// inline forms. Generated names never contain these words.
std::string fast_text(std::string text) {
  replace_all(text, "powf(2.71828175f, ", "quarn_expf(");
  replace_all(text, "logf(", "quarn_logf(");
  replace_all(text, "fmaxf(", "quarn_fmaxf(");
  replace_all(text, "fminf(", "quarn_fminf(");
  return text;
}

std::string expr_text(const m::Expr& e) {
  return fast_text(render_expr(e));
}

// Replaces element accesses `name[...]` of the named buffers by scalars.
m::Expr scalarise(const m::Expr& e, const std::map<std::string, std::string>& scalars) {
  if (const auto* index = std::get_if<m::expr::Index>(&e.node)) {
    if (const auto* base = std::get_if<m::expr::Ident>(&index->base->node)) {
      if (auto it = scalars.find(base->name); it != scalars.end())
        return m::expr::Ident{it->second};
    }
    return m::expr::Index{ir::Box<m::Expr>(scalarise(*index->base, scalars)),
                          ir::Box<m::Expr>(scalarise(*index->index, scalars))};
  }
  if (const auto* apply = std::get_if<m::expr::Apply>(&e.node)) {
    m::expr::Apply out{apply->op, {}};
    for (const m::Expr& a : apply->args) out.args.push_back(scalarise(a, scalars));
    return out;
  }
  return e;
}

struct KernelContext {
  const m::Block& kernel;  // the hoisted kernel body
  std::vector<std::string> locals;
  std::size_t next_id = 0;
};

std::string block_text(const m::Block& block, KernelContext& context);

std::string for_text(const m::For& loop, KernelContext& context);

std::string stmt_text(const m::Stmt& s, KernelContext& context) {
  if (const auto* a = std::get_if<m::Assign>(&s.node))
    return fast_text(::fmt::format("{} = {};", render_place_raw(a->place), render_expr(a->value)));
  if (const auto* f = std::get_if<m::For>(&s.node)) return for_text(*f, context);
  if (const auto* i = std::get_if<m::If>(&s.node))
    return ::fmt::format("if ({}) {{\n{}\n}}", expr_text(i->cond),
                         fmt::indent(block_text(i->body, context)));
  TypeMap types;
  return fast_text(render_stmt(s, types));
}

std::string block_text(const m::Block& block, KernelContext& context) {
  std::string text;
  for (const m::Stmt& s : block.stmts) {
    if (!text.empty()) text += '\n';
    text += stmt_text(s, context);
  }
  return text;
}

// The body of a reduction loop with accumulators and temporaries as scalars.
std::string reduction_body(const m::For& loop, const fast::Reduction& r,
                           const std::vector<std::string>& accumulators,
                           const std::map<std::string, std::string>& temporaries) {
  std::string text;
  for (const auto& [buffer, scalar] : temporaries) text += ::fmt::format("float {};\n", scalar);
  for (std::size_t k = 0; k < loop.body.stmts.size(); ++k) {
    const auto& assign = std::get<m::Assign>(loop.body.stmts[k].node);
    std::string target = render_place_raw(assign.place);
    m::Expr value = scalarise(assign.value, temporaries);
    for (std::size_t a = 0; a < r.accumulations.size(); ++a) {
      if (r.accumulations[a].stmt != k) continue;
      target = accumulators[a];
      auto& apply = std::get<m::expr::Apply>(value.node);
      apply.args[0] = m::expr::Ident{accumulators[a]};
    }
    const auto* index = std::get_if<m::place::Index>(&assign.place.node);
    const auto* var = std::get_if<m::place::Var>(&index->base->node);
    if (auto it = temporaries.find(var->name); it != temporaries.end()) target = it->second;
    text += ::fmt::format("{} = {};\n", target, expr_text(value));
  }
  text.pop_back();
  return text;
}

// Whether `index` moves by exactly one element when `var` does: `var`
// itself, or `var` plus terms that do not depend on it.
bool steps_by_one(const m::Expr& index, const std::string& var) {
  const auto independent = [&](const m::Expr& e) {
    std::vector<std::pair<std::string, const m::Expr*>> names;
    fast::collect_names(e, names);
    return std::ranges::none_of(names, [&](const auto& n) { return n.first == var; });
  };
  if (const auto* name = std::get_if<m::expr::Ident>(&index.node)) return name->name == var;
  if (const auto* add = std::get_if<m::expr::Add>(&index.node))
    return (steps_by_one(*add->lhs, var) && independent(*add->rhs)) ||
           (steps_by_one(*add->rhs, var) && independent(*add->lhs));
  return false;
}

// The addresses, as C text in terms of the loop variable, of the buffers the
// reduction reads element by element along the loop (not its temporaries):
// the lane loop asks for them ahead, since one row of lanes is too little
// work for the hardware prefetcher to run far enough ahead of the loads.
std::vector<std::string> streamed_reads(const m::For& loop,
                                        const std::map<std::string, std::string>& temporaries) {
  std::vector<std::string> addresses;
  for (const m::Stmt& s : loop.body.stmts) {
    std::vector<std::pair<std::string, const m::Expr*>> names;
    fast::collect_names(std::get<m::Assign>(s.node).value, names);
    for (const auto& [name, index] : names) {
      if (index == nullptr || temporaries.contains(name) || !steps_by_one(*index, loop.var))
        continue;
      const m::Expr read =
          m::expr::Index{ir::Box<m::Expr>(m::expr::Ident{name}), ir::Box<m::Expr>(*index)};
      const std::string address = "&" + expr_text(read);
      if (std::ranges::find(addresses, address) == addresses.end()) addresses.push_back(address);
    }
  }
  return addresses;
}

std::string reduction_text(const m::For& loop, const fast::Reduction& r, KernelContext& context) {
  const std::size_t id = context.next_id++;
  std::vector<fast::LaneAccumulator> accumulators;
  std::map<std::string, std::string> temporaries;
  for (std::size_t a = 0; a < r.accumulations.size(); ++a)
    accumulators.push_back({::fmt::format("q_a{}_{}", id, a), r.accumulations[a].op,
                            render_place_raw(r.accumulations[a].place)});
  for (std::size_t t = 0; t < r.temporaries.size(); ++t)
    temporaries.emplace(r.temporaries[t].buffer, ::fmt::format("q_t{}_{}", id, t));
  const auto body = [&](const std::vector<std::string>& names) {
    return reduction_body(loop, r, names, temporaries);
  };
  return fast::lane_reduction_text(id, loop.var, expr_text(loop.extent), accumulators, body,
                                   streamed_reads(loop, temporaries));
}

// A nest that accumulates rows into elements fixed while the outer loop
// runs (a column sum): several rows are combined per element update.
std::string jam_nest_text(const m::For& loop, const fast::Jam& jam, KernelContext& context) {
  const std::size_t id = context.next_id++;
  std::vector<fast::LaneAccumulator> accumulators;
  std::map<std::string, std::string> temporaries;
  const fast::Reduction& r = jam.reduction;
  for (std::size_t a = 0; a < r.accumulations.size(); ++a)
    accumulators.push_back({::fmt::format("q_a{}_{}", id, a), r.accumulations[a].op,
                            render_place_raw(r.accumulations[a].place)});
  for (std::size_t t = 0; t < r.temporaries.size(); ++t)
    temporaries.emplace(r.temporaries[t].buffer, ::fmt::format("q_t{}_{}", id, t));
  const auto body = [&](const std::vector<std::string>& names) {
    return reduction_body(*jam.inner, r, names, temporaries);
  };
  return fast::jam_text(id, loop.var, expr_text(loop.extent), jam.inner->var,
                        expr_text(jam.inner->extent), accumulators, body);
}

// A loop that carries a running sum through other updates: the sum lives
// in a double for the loop's duration.
std::string promoted_text(const m::For& loop, const m::Place& place, KernelContext& context) {
  const std::string name = ::fmt::format("q_p{}", context.next_id++);
  const std::string target = render_place_raw(place);
  const m::Block body = fast::replace_element(loop.body, place, name);
  return ::fmt::format(
      "{{\n  double {0} = {1};\n  for (size_t {2} = 0; {2} < {3}; ++{2}) {{\n{4}\n  }}\n  {1} = "
      "(float){0};\n}}",
      name, target, loop.var, expr_text(loop.extent),
      fmt::indent(fmt::indent(block_text(body, context))));
}

std::string for_text(const m::For& loop, KernelContext& context) {
  if (auto r = fast::find_reduction(loop, context.kernel, context.locals))
    return reduction_text(loop, *r, context);
  const auto render = [&](const m::Block& b) { return block_text(b, context); };
  if (auto online =
          fast::online_text(loop, context.kernel, context.locals, context.next_id, render)) {
    ++context.next_id;
    return *online;
  }
  if (auto place = fast::find_promoted(loop)) return promoted_text(loop, *place, context);
  std::string text;
  if (auto jam = fast::find_jam(loop, context.kernel, context.locals))
    text = jam_nest_text(loop, *jam, context);
  else
    text = ::fmt::format("for (size_t {0} = 0; {0} < {1}; ++{0}) {{\n{2}\n}}", loop.var,
                         expr_text(loop.extent), fmt::indent(block_text(loop.body, context)));
  if (auto tiled = fast::tile_text(loop, context.kernel, context.locals, context.next_id, text)) {
    ++context.next_id;
    return *tiled;
  }
  return text;
}

// Innermost statements run per call of `block`, as C text; loops whose
// extent depends on an enclosing loop count once.
std::string work_text(const m::Block& block, std::set<std::string>& bound) {
  std::vector<std::string> terms;
  std::size_t statements = 0;
  for (const m::Stmt& s : block.stmts) {
    if (std::holds_alternative<m::Assign>(s.node)) ++statements;
    if (const auto* i = std::get_if<m::If>(&s.node)) terms.push_back(work_text(i->body, bound));
    if (const auto* f = std::get_if<m::For>(&s.node)) {
      std::vector<std::pair<std::string, const m::Expr*>> names;
      fast::collect_names(f->extent, names);
      const bool varies =
          std::ranges::any_of(names, [&](const auto& n) { return bound.contains(n.first); });
      bound.insert(f->var);
      const std::string inner = work_text(f->body, bound);
      bound.erase(f->var);
      terms.push_back(varies ? inner : ::fmt::format("({}) * ({})", expr_text(f->extent), inner));
    }
  }
  if (statements > 0 || terms.empty()) terms.push_back(std::to_string(statements));
  std::string text;
  for (const std::string& t : terms) text += (text.empty() ? "" : " + ") + t;
  return text;
}

struct KernelParts {
  std::string arrays;  // kernel-local shape and layout arrays
  std::string data;    // kernel-local data arrays
  std::set<std::string> locals;
  m::Block rest;  // the statements after the stack allocations
};

KernelParts split_kernel(const m::Fn& fn) {
  KernelParts parts;
  for (const m::Stmt& s : fn.body.stmts) {
    const auto* alloc = std::get_if<m::StackAlloc>(&s.node);
    if (alloc == nullptr) {
      parts.rest.stmts.push_back(s);
      continue;
    }
    std::size_t elements = 1;
    for (const m::Expr& e : alloc->layout) {
      const auto* constant = std::get_if<m::expr::Usize>(&e.node);
      if (constant == nullptr) render_defect("stack allocation layout is not static");
      elements *= constant->value;
    }
    parts.locals.insert(alloc->name);
    parts.data += ::fmt::format("float {}_data[{}];\n", alloc->name, elements);
    parts.arrays += render_array_decl(alloc->name + "_layout", alloc->layout) + "\n" +
                    render_array_decl(alloc->name + "_shape", alloc->shape) + "\n";
  }
  return parts;
}

std::string declarations(const std::map<std::string, std::string>& decls) {
  std::string text;
  for (const auto& [name, decl] : decls) text += decl + "\n";
  return text;
}

// The outermost execution loop: its iterations are independent, so each has
// its own kernel-local buffers, and with threads they run in parallel. The
// threads take chunks of about a sixteenth of their share as they finish
// the last, rather than one fixed share each: on a machine whose cores are
// shared, a thread that loses its core for a while would otherwise hold up
// the whole loop. Each iteration computes the same elements in the same
// order whichever thread runs it, so the results do not change.
std::string outer_loop_text(const m::For& loop, const std::string& data, KernelContext& context,
                            const FastOptions& options) {
  std::string text;
  if (options.threads > 1) {
    std::set<std::string> bound;
    m::Block just_loop;
    just_loop.stmts.push_back(loop);
    text += ::fmt::format(
        "const size_t q_work = {};\n"
        "const size_t q_chunk = ({}) / {} + 1;\n"
        "#pragma omp parallel for num_threads({}) schedule(dynamic, q_chunk) if(q_work >= {})\n",
        work_text(just_loop, bound), expr_text(loop.extent), options.threads * 16, options.threads,
        options.min_parallel_work);
  }
  std::string body = data + block_text(loop.body, context);
  text += ::fmt::format("for (size_t {0} = 0; {0} < {1}; ++{0}) {{\n{2}\n}}", loop.var,
                        expr_text(loop.extent), fmt::indent(body));
  return text;
}

std::string kernel_text(const m::Fn& fn, const std::optional<std::string>& parallel,
                        bool restrict_data, const FastOptions& options) {
  KernelParts parts = split_kernel(fn);
  fast::Hoisted hoisted;
  const m::Block body = fast::hoist_kernel(parts.rest, parts.locals, restrict_data, hoisted);
  KernelContext context{body, {}, 0};
  for (const std::string& l : parts.locals) context.locals.push_back(l + "_data");
  std::string text = parts.arrays + declarations(hoisted.pointers) + declarations(hoisted.sizes) +
                     declarations(hoisted.local_sizes);
  const m::For* outer = body.stmts.empty() ? nullptr : std::get_if<m::For>(&body.stmts[0].node);
  if (outer != nullptr && parallel && outer->var == *parallel) {
    text += outer_loop_text(*outer, parts.data, context, options);
    for (std::size_t k = 1; k < body.stmts.size(); ++k)
      text += "\n" + stmt_text(body.stmts[k], context);
  } else {
    text += parts.data + block_text(body, context);
  }
  return ::fmt::format("void {}(const View* readonlys, ViewMut* writeables) {{\n{}\n}}", fn.name,
                       fmt::indent(text));
}

// Kernels whose dispatch binds a buffer it writes more than once: their data
// pointers may alias, so they are not restrict-qualified.
std::set<std::string> aliased_kernels(const m::Block& exec) {
  std::set<std::string> out;
  for (const m::Stmt& s : exec.stmts) {
    const auto* d = std::get_if<m::Dispatch>(&s.node);
    if (d == nullptr) continue;
    std::map<std::string, int> uses;
    for (const auto& r : d->readonlys) ++uses[r];
    for (const auto& w : d->writeables)
      if (++uses[w] > 1) out.insert(d->kernel);
  }
  return out;
}

}  // namespace

std::vector<std::optional<std::string>> outer_execution_vars(const ir::exec_plan::ExecPlan& plan) {
  std::vector<std::optional<std::string>> out;
  for (const auto& kernel : plan.kernels) {
    const auto& e = kernel.execution;
    if (!e.group.empty())
      out.push_back(::fmt::format("i{}", e.group[0].loop_id));
    else if (!e.lane.empty())
      out.push_back(::fmt::format("i{}", e.lane[0].loop_id));
    else
      out.push_back(std::nullopt);
  }
  return out;
}

std::string render_fast(const m::Module& module,
                        const std::vector<std::optional<std::string>>& parallel,
                        const FastOptions& options) {
  std::string text(kPreamble);
  text += kFastMathSource;
  text += kFastPreamble;
  text += fast::kOnlinePreamble;
  text += render_function(module.count) + "\n\n";
  text += render_function(module.ranks) + "\n\n";
  text += render_function(module.shapes) + "\n\n";
  const std::set<std::string> aliased = aliased_kernels(module.exec.body);
  for (std::size_t k = 0; k < module.kernels.size(); ++k) {
    const m::Fn& fn = module.kernels[k];
    const std::optional<std::string> var = k < parallel.size() ? parallel[k] : std::nullopt;
    text += kernel_text(fn, var, !aliased.contains(fn.name), options) + "\n\n";
  }
  text += render_function(module.exec) + "\n";
  return text;
}

}  // namespace compiler::backends::c
