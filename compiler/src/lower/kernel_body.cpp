#include "lower/kernel_body.h"
#include "outcome.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "lower/helpers.h"
#include "lower/module_build.h"
#include "visit.h"

namespace compiler::lower::kernel_body {

namespace {

namespace ep = ir::exec_plan;
namespace m = ir::module;
using namespace module_build;
using ep::KernelRef;
using ep::ShapeDim;
using ir::common::Base;
using ir::common::ExtentKind;
using ir::common::Op;
using ir::common::Semantic;
using ir::common::Split;
using A = ep::Action<KernelRef>;
using SE = ep::ScalarExpr<KernelRef>;

using Stmts = std::vector<m::Stmt>;

std::unexpected<LowerError> fail(std::string message) {
  return std::unexpected(LowerError{std::move(message)});
}

// The expression that reads `place`.
m::Expr place_expr(const m::Place& place) {
  struct Visitor {
    m::Expr operator()(const m::place::Var& p) const { return ident(p.name); }
    m::Expr operator()(const m::place::Index& p) const {
      return index(place_expr(*p.base), p.index);
    }
    m::Expr operator()(const m::place::Field& p) const {
      return field(place_expr(*p.base), p.field);
    }
  };
  return std::visit(Visitor{}, place.node);
}

// sum over i of terms[i] * product(factors[i..]), left to right.
m::Expr reconstruct_index(std::vector<m::Expr> terms, const std::vector<std::size_t>& factors) {
  if (terms.empty()) return usize(0);
  std::optional<m::Expr> sum;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    m::Expr term = std::move(terms[i]);
    if (i < factors.size()) {
      std::size_t product = 1;
      for (std::size_t k = i; k < factors.size(); ++k) product *= factors[k];
      if (product != 1) term = mul(std::move(term), usize(product));
    }
    sum = sum ? add(std::move(*sum), std::move(term)) : std::move(term);
  }
  return std::move(*sum);
}

// A single statement as a block body.
Stmts one(m::Stmt stmt) {
  Stmts out;
  out.push_back(std::move(stmt));
  return out;
}

// An enclosing loop or execution coordinate: its variable and the buffer
// dimension its extent comes from.
struct LoopInfo {
  std::string name;
  KernelRef source;
  std::size_t dim = 0;
  ExtentKind kind;
};

// Dimension `position` of a kernel parameter or local carries dimension
// `shape_dim` of the program inputs.
struct DimEntry {
  std::size_t position = 0;
  KernelRef ref;
  ShapeDim shape_dim;
};

bool is_base(const ExtentKind& kind) {
  return std::holds_alternative<Base>(kind);
}

constexpr const char* kGroupCoordinates[] = {"blockIdx.x", "blockIdx.y", "blockIdx.z"};
constexpr const char* kLaneCoordinates[] = {"threadIdx.x", "threadIdx.y", "threadIdx.z"};

class KernelLowerer {
 public:
  KernelLowerer(const ep::BoundKernel& kernel, const ep::Buffers& buffers, Execution execution)
      : kernel_(kernel), buffers_(buffers), execution_(execution) {}

  Outcome<m::Block, LowerError> lower(const ep::Dispatch& dispatch) {
    collect_initialized(kernel_.actions);
    if (auto ok = extend_param_semantic_dims(dispatch); !ok) return std::unexpected(ok.error());
    for (std::size_t l = 0; l < kernel_.locals.size(); ++l) {
      for (std::size_t p = 0; p < kernel_.locals[l].shape.dims.size(); ++p)
        dim_table_.push_back({p, ep::local_ref(l), kernel_.locals[l].shape.dims[p]});
    }

    m::Block block;
    if (execution_ == Execution::Threads) {
      auto coordinates = open_coordinates();
      if (!coordinates) return std::unexpected(coordinates.error());
      append(block.stmts, std::move(*coordinates));
    }
    for (std::size_t l = 0; l < kernel_.locals.size(); ++l) {
      auto local = lower_local(l);
      if (!local) return std::unexpected(local.error());
      block.stmts.push_back(std::move(*local));
    }
    auto body = execution_ == Execution::Loops ? lower_execution_group(0) : lower_threads();
    if (!body) return std::unexpected(body.error());
    append(block.stmts, std::move(*body));
    return block;
  }

 private:
  static void append(Stmts& to, Stmts from) {
    for (m::Stmt& stmt : from) to.push_back(std::move(stmt));
  }

  // ------------------------------------------------------------ buffers

  void collect_initialized(const std::vector<A>& actions) {
    for (const auto& action : actions) {
      std::visit(overloaded{
                     [&](const A::Init& init) {
                       if (!is_initialized(init.write.buffer))
                         initialized_.push_back(init.write.buffer);
                     },
                     [&](const A::Loop& loop) { collect_initialized(loop.body.actions); },
                     [](const A::Compute&) {},
                     [](const A::Snapshot&) {},
                     [](const A::Scale&) {},
                 },
                 action.value);
    }
  }

  bool is_initialized(const KernelRef& ref) const {
    return std::find(initialized_.begin(), initialized_.end(), ref) != initialized_.end();
  }

  const ep::Buffer* global_buffer(const ep::ExecRef& ref) const {
    struct Visitor {
      const ep::Buffers& b;
      const ep::Buffer* operator()(const ep::ExecRef::Input& r) const {
        return r.index < b.inputs.size() ? &b.inputs[r.index] : nullptr;
      }
      const ep::Buffer* operator()(const ep::ExecRef::Intermediate& r) const {
        return r.index < b.intermediates.size() ? &b.intermediates[r.index] : nullptr;
      }
      const ep::Buffer* operator()(const ep::ExecRef::Output& r) const {
        return r.index < b.outputs.size() ? &b.outputs[r.index] : nullptr;
      }
    };
    return std::visit(Visitor{buffers_}, ref.value);
  }

  // Records which program-input dimension each parameter dimension carries,
  // readonly parameters first, then writeable ones.
  Outcome<void, LowerError> extend_param_semantic_dims(const ep::Dispatch& dispatch) {
    const std::pair<const std::vector<ep::ExecRef>*, ep::Arg> classes[] = {
        {&dispatch.reads, ep::Arg::Readonly}, {&dispatch.writes, ep::Arg::Writeable}};
    for (const auto& [refs, arg] : classes) {
      for (std::size_t j = 0; j < refs->size(); ++j) {
        const ep::Buffer* buffer = global_buffer((*refs)[j]);
        if (buffer == nullptr) return fail("dispatch references nonexistent buffer");
        for (std::size_t p = 0; p < buffer->shape.dims.size(); ++p)
          dim_table_.push_back({p, KernelRef{ep::Param{arg, j}}, buffer->shape.dims[p]});
      }
    }
    return {};
  }

  static std::string local_name(std::size_t l) { return fmt::format("l{}", l); }

  static const char* param_array(const ep::Param& param) {
    return param.arg == ep::Arg::Readonly ? "readonlys" : "writeables";
  }

  static m::Expr buffer_expr(const KernelRef& ref) {
    return std::visit(overloaded{
                          [](const ep::Local& local) { return ident(local_name(local.index)); },
                          [](const ep::Param& param) {
                            return index(ident(param_array(param)), usize(param.ind));
                          },
                      },
                      ref.value);
  }

  static m::Place buffer_place(const KernelRef& ref) {
    return std::visit(overloaded{
                          [](const ep::Local& local) { return var(local_name(local.index)); },
                          [](const ep::Param& param) {
                            return place_index(var(param_array(param)), usize(param.ind));
                          },
                      },
                      ref.value);
  }

  static m::Expr buffer_dim(const KernelRef& ref, std::size_t dim) {
    return index(field(buffer_expr(ref), m::FieldName::Shape), usize(dim));
  }

  // The kernel-side expression of a program-input dimension: read from the
  // shape of the first parameter or local known to carry it.
  Outcome<m::Expr, LowerError> input_dim(std::size_t input, std::size_t dim) const {
    for (const DimEntry& entry : dim_table_) {
      if (entry.shape_dim == ShapeDim{input, dim}) return buffer_dim(entry.ref, entry.position);
    }
    return fail(fmt::format("input {} dim {} is not available in kernel", input, dim));
  }

  Outcome<m::Stmt, LowerError> lower_local(std::size_t l) {
    const ep::LocalBuffer& local = kernel_.locals[l];
    m::StackAlloc alloc{local_name(l), {}, {}};
    for (const ShapeDim& d : local.shape.dims) {
      auto e = input_dim(d.input, d.dim);
      if (!e) return std::unexpected(e.error());
      alloc.shape.push_back(std::move(*e));
    }
    for (std::size_t p = 0; p < local.layout.size(); ++p) {
      const auto& extent = local.layout[p];
      auto full = input_dim(extent.source.value, extent.dim);
      if (!full) return std::unexpected(full.error());
      m::Expr e = extent_expr(std::move(*full), extent.kind);
      if (!std::holds_alternative<m::expr::Usize>(e.node))
        return fail(fmt::format("local {} layout dim {} is not static", l, p));
      alloc.layout.push_back(std::move(e));
    }
    return m::Stmt(std::move(alloc));
  }

  // -------------------------------------------------- split-index levels

  void push_loop(std::size_t id, const ep::Extent<KernelRef>& extent) {
    loops_[id] = LoopInfo{fmt::format("i{}", id), extent.source, extent.dim, extent.kind};
    scope_.push_back(id);
  }

  void pop_loop(std::size_t id) {
    scope_.pop_back();
    loops_.erase(id);
  }

  const DimEntry* dim_entry(const KernelRef& ref, std::size_t position) const {
    for (const DimEntry& entry : dim_table_) {
      if (entry.ref == ref && entry.position == position) return &entry;
    }
    return nullptr;
  }

  // Whether a loop whose extent is dimension `dim` of `source` with kind
  // `kind` iterates a level of the index whose extent is dimension `index_dim`
  // of `index_source`. Loops reading the same buffer dimension do. So do
  // split levels reading another buffer dimension that carries the same
  // program-input dimension: a fused producer's levels read its own operand
  // where the consumer loops around them read the producer's tile. An
  // unsplit loop there belongs to another index that merely has an equal
  // extent.
  bool iterates_index(const KernelRef& source, std::size_t dim, const ExtentKind& kind,
                      const KernelRef& index_source, std::size_t index_dim) const {
    if (source == index_source && dim == index_dim) return true;
    if (std::holds_alternative<Semantic>(kind)) return false;
    const DimEntry* a = dim_entry(source, dim);
    const DimEntry* b = dim_entry(index_source, index_dim);
    return a != nullptr && b != nullptr && a->shape_dim == b->shape_dim;
  }

  bool same_index(const ep::Extent<KernelRef>& a, const ep::Extent<KernelRef>& b) const {
    return iterates_index(a.source, a.dim, a.kind, b.source, b.dim) &&
           iterates_index(b.source, b.dim, b.kind, a.source, a.dim);
  }

  // The index a guarded dimension iterates, rebuilt from the first `depth`
  // loops in scope over its levels: those reading the same buffer dimension
  // when they hold every level, which keeps apart two split indexes over
  // equal extents; otherwise every loop that iterates_index accepts, for a
  // fused producer whose outer levels are its consumer's loops.
  Outcome<m::Expr, LowerError> reconstruct_extent_index(const KernelRef& source, std::size_t dim,
                                                        std::size_t depth) const {
    auto same_dim = [&](const LoopInfo& info) { return info.source == source && info.dim == dim; };
    auto strict = collect_levels(same_dim, depth);
    if (!strict) return std::unexpected(strict.error());
    if (strict->second) return rebuild_index(std::move(strict->first));
    auto relaxed = collect_levels(
        [&](const LoopInfo& info) {
          return iterates_index(info.source, info.dim, info.kind, source, dim);
        },
        depth);
    if (!relaxed) return std::unexpected(relaxed.error());
    return rebuild_index(std::move(relaxed->first));
  }

  // The first `depth` loops in scope that `matches` accepts as levels of one
  // index, and whether they are all of its levels. The walk goes outward
  // from the innermost of them; it ends at the base loop once every split
  // level of that base is in hand, and otherwise goes on past the base for
  // the levels a schedule nested outside it. With no level in scope at all,
  // every matching loop.
  template <class Matches>
  Outcome<std::pair<std::vector<const LoopInfo*>, bool>, LowerError> collect_levels(
      Matches matches, std::size_t depth) const {
    std::vector<const LoopInfo*> collected;
    auto has_level = [&](std::size_t level) {
      return std::any_of(collected.begin(), collected.end(), [&](const LoopInfo* info) {
        const auto* s = std::get_if<Split>(&info->kind);
        return s != nullptr && s->level == level;
      });
    };
    // Split levels 1..levels of the base; set once the base has been reached.
    std::optional<std::size_t> levels;
    auto complete = [&] {
      for (std::size_t level = 1; level <= *levels; ++level)
        if (!has_level(level)) return false;
      return true;
    };
    for (std::size_t at = depth; at-- > 0;) {
      auto found = loops_.find(scope_[at]);
      if (found == loops_.end()) return fail(fmt::format("loop {} is not in scope", scope_[at]));
      const LoopInfo& info = found->second;
      if (!matches(info)) continue;
      if (!levels) {
        collected.push_back(&info);
        if (!is_base(info.kind)) continue;
        levels = std::get<Base>(info.kind).factors.size();
        if (complete()) break;
        continue;
      }
      if (is_base(info.kind)) break;
      const auto* split = std::get_if<Split>(&info.kind);
      if (split == nullptr || split->level > *levels || has_level(split->level)) continue;
      collected.push_back(&info);
      if (complete()) break;
    }
    const bool whole = levels && complete();
    if (collected.empty()) {
      for (const auto& [id, info] : loops_) {
        if (matches(info)) collected.push_back(&info);
      }
    }
    return std::pair{std::move(collected), whole};
  }

  // The index value of `collected` levels, outermost level first.
  static m::Expr rebuild_index(std::vector<const LoopInfo*> collected) {
    std::reverse(collected.begin(), collected.end());
    std::stable_sort(collected.begin(), collected.end(), [](const LoopInfo* a, const LoopInfo* b) {
      return level_rank(a->kind) < level_rank(b->kind);
    });
    std::vector<ExtentKind> levels;
    std::vector<m::Expr> terms;
    for (const LoopInfo* info : collected) {
      levels.push_back(info->kind);
      terms.push_back(ident(info->name));
    }
    return reconstruct_index(std::move(terms), level_factors(levels));
  }

  // Wraps `body` into the bounds check of a guarded dimension or loop whose
  // index is rebuilt from the first `depth` loops in scope.
  Outcome<Stmts, LowerError> guard(Stmts body, const ep::Extent<KernelRef>& extent,
                                   std::size_t depth) const {
    auto reconstructed = reconstruct_extent_index(extent.source, extent.dim, depth);
    if (!reconstructed) return std::unexpected(reconstructed.error());
    m::Expr cond = lt(std::move(*reconstructed), buffer_dim(extent.source, extent.dim));
    return one(m::If{m::Block{std::move(body)}, std::move(cond)});
  }

  // ----------------------------------------------- execution dimensions

  template <class LowerBody>
  Outcome<Stmts, LowerError> counted_loop(std::size_t id, const ep::Extent<KernelRef>& extent,
                                          bool guarded, LowerBody lower_body) {
    push_loop(id, extent);
    auto body = lower_body();
    if (body && guarded) body = guard(std::move(*body), extent, scope_.size());
    pop_loop(id);
    if (!body) return std::unexpected(body.error());
    return one(m::For{fmt::format("i{}", id), m::Block{std::move(*body)},
                      extent_expr(buffer_dim(extent.source, extent.dim), extent.kind)});
  }

  // The execution dimension at `position`, groups before lanes.
  const ep::ExecutionDim& execution_dim_at(std::size_t position) const {
    const auto& group = kernel_.execution.group;
    return position < group.size() ? group[position]
                                   : kernel_.execution.lane[position - group.size()];
  }

  std::size_t execution_dims() const {
    return kernel_.execution.group.size() + kernel_.execution.lane.size();
  }

  // Whether a dimension opened after the `position`-th one iterates `d`'s index.
  bool index_opens_later(std::size_t position, const ep::ExecutionDim& d) const {
    for (std::size_t n = position + 1; n < execution_dims(); ++n) {
      if (same_index(execution_dim_at(n).extent, d.extent)) return true;
    }
    return false;
  }

  // Execution dimensions run as loops, groups outside lanes. Binding may put
  // a guarded level of a split index outside another level of the same
  // index; its bounds check then waits until every level is open, around
  // the kernel's actions, where the whole index can be rebuilt.
  Outcome<Stmts, LowerError> lower_execution_group(std::size_t position) {
    if (position == execution_dims()) {
      auto body = lower_actions(kernel_.actions);
      for (auto it = deferred_guards_.rbegin(); it != deferred_guards_.rend() && body; ++it)
        body = guard(std::move(*body), **it, scope_.size());
      return body;
    }
    const ep::ExecutionDim& d = execution_dim_at(position);
    bool guard_here = d.guard;
    if (d.guard && index_opens_later(position, d)) {
      deferred_guards_.push_back(&d.extent);
      guard_here = false;
    }
    return counted_loop(d.loop_id, d.extent, guard_here,
                        [&] { return lower_execution_group(position + 1); });
  }

  // One coordinate variable per execution dimension, groups before lanes.
  Outcome<Stmts, LowerError> open_coordinates() {
    Stmts out;
    for (const auto& [dims, names] : {std::pair{&kernel_.execution.group, kGroupCoordinates},
                                      std::pair{&kernel_.execution.lane, kLaneCoordinates}}) {
      if (dims->size() > 3) return fail("a kernel has at most three group and three lane dims");
      for (std::size_t j = 0; j < dims->size(); ++j) {
        const ep::ExecutionDim& d = (*dims)[j];
        push_loop(d.loop_id, d.extent);
        out.push_back(m::Let{m::ty::Usize{}, fmt::format("i{}", d.loop_id), ident(names[j])});
      }
    }
    return out;
  }

  // The actions inside the bounds checks of the guarded coordinates.
  Outcome<Stmts, LowerError> lower_threads() {
    auto body = lower_actions(kernel_.actions);
    for (std::size_t p = execution_dims(); p-- > 0 && body;) {
      const ep::ExecutionDim& d = execution_dim_at(p);
      if (!d.guard) continue;
      body = guard(std::move(*body), d.extent, index_opens_later(p, d) ? execution_dims() : p + 1);
    }
    return body;
  }

  // ------------------------------------------------------------ actions

  Outcome<Stmts, LowerError> lower_actions(const std::vector<A>& actions) {
    Stmts out;
    for (const auto& action : actions) {
      auto stmts = lower_action(action);
      if (!stmts) return std::unexpected(stmts.error());
      append(out, std::move(*stmts));
    }
    return out;
  }

  Outcome<m::Expr, LowerError> loop_variable(std::size_t id) const {
    auto found = loops_.find(id);
    if (found == loops_.end()) return fail(fmt::format("loop {} is not in scope", id));
    return ident(found->second.name);
  }

  Outcome<m::Expr, LowerError> lower_iter(const ep::Iter& iter) const {
    return std::visit(
        overloaded{
            [&](const ep::Iter::Loop& loop) { return loop_variable(loop.id); },
            [&](const ep::Iter::Reconstructed& rec) { return lower_reconstructed(rec); },
        },
        iter.value);
  }

  Outcome<m::Expr, LowerError> lower_reconstructed(const ep::Iter::Reconstructed& rec) const {
    std::vector<m::Expr> terms;
    for (std::size_t id : rec.loops) {
      auto variable = loop_variable(id);
      if (!variable) return variable;
      terms.push_back(std::move(*variable));
    }
    return reconstruct_index(std::move(terms), rec.factors);
  }

  // Row-major offset over the storage extents the buffer's view carries.
  Outcome<m::Expr, LowerError> flat_index(const m::Expr& buffer,
                                          const std::vector<ep::Iter>& indexes) const {
    const std::size_t n = indexes.size();
    if (n == 0) return usize(0);
    auto layout = [&](std::size_t k) {
      return index(field(buffer, m::FieldName::Layout), usize(k));
    };
    std::optional<m::Expr> sum;
    for (std::size_t p = 0; p < n; ++p) {
      auto x = lower_iter(indexes[p]);
      if (!x) return std::unexpected(x.error());
      m::Expr term = std::move(*x);
      if (p + 1 < n) {
        m::Expr product = layout(p + 1);
        for (std::size_t k = p + 2; k < n; ++k) product = mul(std::move(product), layout(k));
        term = mul(std::move(term), std::move(product));
      }
      sum = sum ? add(std::move(*sum), std::move(term)) : std::move(term);
    }
    return std::move(*sum);
  }

  Outcome<m::Expr, LowerError> lower_read(const ep::Access<KernelRef>& access) const {
    const m::Expr buffer = buffer_expr(access.buffer);
    auto flat = flat_index(buffer, access.indexes);
    if (!flat) return std::unexpected(flat.error());
    return index(field(buffer, m::FieldName::Data), std::move(*flat));
  }

  Outcome<m::Place, LowerError> lower_write(const ep::Access<KernelRef>& access) const {
    auto flat = flat_index(buffer_expr(access.buffer), access.indexes);
    if (!flat) return std::unexpected(flat.error());
    return place_index(place_field(buffer_place(access.buffer), m::FieldName::Data),
                       std::move(*flat));
  }

  Outcome<m::Expr, LowerError> lower_scale_expr(const SE& e) const {
    return std::visit(
        overloaded{
            [&](const SE::Read& read) { return lower_read(read.access); },
            [&](const SE::Unary& unary) { return lower_scale_op(unary.op, {&*unary.operand}); },
            [&](const SE::Binary& binary) {
              return lower_scale_op(binary.op, {&*binary.lhs, &*binary.rhs});
            },
        },
        e.value);
  }

  Outcome<m::Expr, LowerError> lower_scale_op(Op op,
                                              std::initializer_list<const SE*> operands) const {
    std::vector<m::Expr> args;
    for (const SE* operand : operands) {
      auto lowered = lower_scale_expr(*operand);
      if (!lowered) return lowered;
      args.push_back(std::move(*lowered));
    }
    return scalar_op_expr(op, std::move(args));
  }

  // old != new for the first two-operand node of a rescale factor.
  Outcome<std::optional<m::Expr>, LowerError> scale_changed_condition(const SE& e) const {
    using Condition = Outcome<std::optional<m::Expr>, LowerError>;
    return std::visit(
        overloaded{
            [](const SE::Read&) -> Condition { return std::optional<m::Expr>{}; },
            [&](const SE::Unary& unary) -> Condition {
              return scale_changed_condition(*unary.operand);
            },
            [&](const SE::Binary& binary) -> Condition {
              auto lhs = lower_scale_expr(*binary.lhs);
              if (!lhs) return std::unexpected(lhs.error());
              auto rhs = lower_scale_expr(*binary.rhs);
              if (!rhs) return std::unexpected(rhs.error());
              return std::optional<m::Expr>{apply(Op::Ne, {std::move(*lhs), std::move(*rhs)})};
            },
        },
        e.value);
  }

  Outcome<Stmts, LowerError> lower_action(const A& action) {
    struct Visitor {
      KernelLowerer& self;
      Outcome<Stmts, LowerError> operator()(const A::Loop& loop) const {
        return self.counted_loop(loop.id, loop.extent, loop.guard,
                                 [&] { return self.lower_actions(loop.body.actions); });
      }
      Outcome<Stmts, LowerError> operator()(const A::Init& init) const {
        return self.lower_init(init);
      }
      Outcome<Stmts, LowerError> operator()(const A::Compute& compute) const {
        return self.lower_compute(compute);
      }
      Outcome<Stmts, LowerError> operator()(const A::Snapshot& snapshot) const {
        auto place = self.lower_write(snapshot.write);
        if (!place) return std::unexpected(place.error());
        auto value = self.lower_read(snapshot.read);
        if (!value) return std::unexpected(value.error());
        return one(m::Assign{std::move(*value), std::move(*place)});
      }
      Outcome<Stmts, LowerError> operator()(const A::Scale& scale) const {
        return self.lower_scale(scale);
      }
    };
    return std::visit(Visitor{*this}, action.value);
  }

  // The identity of the reduction, where every zero-check loop is at 0.
  Outcome<Stmts, LowerError> lower_init(const A::Init& init) const {
    auto place = lower_write(init.write);
    if (!place) return std::unexpected(place.error());
    auto identity = reduction_identity(init.op);
    if (!identity)
      return fail(fmt::format("op {} has no reduction identity", ir::common::op_name(init.op)));
    m::Stmt assign = m::Assign{flt(*identity), std::move(*place)};
    if (init.zero_check.empty()) return one(std::move(assign));
    std::optional<m::Expr> cond;
    for (std::size_t id : init.zero_check) {
      auto found = loops_.find(id);
      if (found == loops_.end()) return fail(fmt::format("zero check references loop {}", id));
      m::Expr at_start = eq(ident(found->second.name), usize(0));
      cond = cond ? both(std::move(*cond), std::move(at_start)) : std::move(at_start);
    }
    return one(m::If{m::Block{one(std::move(assign))}, std::move(*cond)});
  }

  Outcome<Stmts, LowerError> lower_compute(const A::Compute& compute) const {
    auto place = lower_write(compute.write);
    if (!place) return std::unexpected(place.error());
    std::vector<m::Expr> operands;
    if (is_initialized(compute.write.buffer)) operands.push_back(place_expr(*place));
    for (const auto& read : compute.reads) {
      auto e = lower_read(read);
      if (!e) return std::unexpected(e.error());
      operands.push_back(std::move(*e));
    }
    if (!compute.guard_equal)
      return one(m::Assign{scalar_op_expr(compute.op, std::move(operands)), std::move(*place)});
    // x - m or v / s of a fresh running value: equal operands give 0 or 1,
    // also where they are -inf or 0 (see the kernel program's Compute).
    if (operands.size() != 2) return fail("guarded compute needs two operands");
    m::Expr equal = eq(operands[0], operands[1]);
    const float when_equal = compute.op == Op::Div ? 1.0f : 0.0f;
    m::Place target = *place;
    Stmts out = one(m::Assign{scalar_op_expr(compute.op, std::move(operands)), std::move(*place)});
    out.push_back(
        m::If{m::Block{one(m::Assign{flt(when_equal), std::move(target)})}, std::move(equal)});
    return out;
  }

  Outcome<Stmts, LowerError> lower_scale(const A::Scale& scale) const {
    auto place = lower_write(scale.write);
    if (!place) return std::unexpected(place.error());
    auto factor = lower_scale_expr(scale.factor);
    if (!factor) return std::unexpected(factor.error());
    m::Expr current = place_expr(*place);
    m::Stmt assign = m::Assign{mul(std::move(current), std::move(*factor)), std::move(*place)};
    // The factor compares the running value before and after the step (old
    // - new, or old / new). Where the step left it unchanged the factor is 1
    // and the multiply is skipped; computed, it would be e^(-inf - -inf) or
    // 0 / 0 while the running value's prefix is still -inf or 0, and NaN.
    auto changed = scale_changed_condition(scale.factor);
    if (!changed) return std::unexpected(changed.error());
    if (!*changed) return one(std::move(assign));
    return one(m::If{m::Block{one(std::move(assign))}, std::move(**changed)});
  }

  const ep::BoundKernel& kernel_;
  const ep::Buffers& buffers_;
  Execution execution_;
  std::vector<DimEntry> dim_table_;
  std::map<std::size_t, LoopInfo> loops_;
  std::vector<std::size_t> scope_;  // open loops and coordinates, outermost first
  std::vector<KernelRef> initialized_;
  std::vector<const ep::Extent<KernelRef>*> deferred_guards_;
};

}  // namespace

Outcome<m::Block, LowerError> lower_kernel_body(const ep::BoundKernel& kernel,
                                                const ep::Buffers& buffers,
                                                const ep::Dispatch& dispatch, Execution execution) {
  return KernelLowerer(kernel, buffers, execution).lower(dispatch);
}

m::Expr extent_expr(m::Expr full, const ExtentKind& kind) {
  struct Visitor {
    m::Expr& full;
    m::Expr operator()(const Semantic&) const { return std::move(full); }
    m::Expr operator()(const Split& s) const { return usize(s.factor); }
    m::Expr operator()(const Base& b) const {
      std::size_t product = 1;
      for (std::size_t f : b.factors) product *= f;
      if (product == 1) return std::move(full);
      return div(sub(add(std::move(full), usize(product)), usize(1)), usize(product));
    }
  };
  return std::visit(Visitor{full}, kind);
}

m::Expr scalar_op_expr(Op op, std::vector<m::Expr> operands) {
  if (operands.size() != 1) return apply(op, std::move(operands));
  m::Expr x = std::move(operands.front());
  switch (op) {
    case Op::Add:
    case Op::Mul:
    case Op::And:
    case Op::Or:
    case Op::Xor:
      return x;
    case Op::Div:
      return apply(Op::Div, {flt(1.0f), std::move(x)});
    case Op::Sub:
      return apply(Op::Sub, {flt(0.0f), std::move(x)});
    case Op::Max:
      return apply(Op::Max, {flt(0.0f), std::move(x)});
    case Op::Min:
      return apply(Op::Min, {flt(0.0f), std::move(x)});
    case Op::Pow:
      return apply(Op::Pow, {flt(2.7182817f), std::move(x)});
    case Op::Log:
    case Op::Not:
      return apply(op, {std::move(x)});
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le:
    case Op::Eq:
    case Op::Ne:
      return apply(op, {std::move(x), flt(0.0f)});
  }
  std::abort();
}

std::optional<float> reduction_identity(Op op) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  switch (op) {
    case Op::Add:
    case Op::Or:
    case Op::Xor:
      return 0.0f;
    case Op::Mul:
    case Op::And:
      return 1.0f;
    case Op::Max:
      return -inf;
    case Op::Min:
      return inf;
    case Op::Div:
    case Op::Sub:
    case Op::Pow:
    case Op::Log:
    case Op::Gt:
    case Op::Ge:
    case Op::Lt:
    case Op::Le:
    case Op::Eq:
    case Op::Ne:
    case Op::Not:
      return std::nullopt;
  }
  std::abort();
}

}  // namespace compiler::lower::kernel_body
