/*
 * Validates a whole exec plan in three stages. First the global buffers. Then each kernel alone:
 * parameter numbering, non-global locals, at most three group and three lane dimensions, and
 * unique loop ids. Then the steps in order, with IntermediateLifetimes tracking which
 * intermediates are live at each step. Each dispatch's bindings are checked against its kernel,
 * and every extent and access in the body is resolved through those bindings and checked against
 * the loops enclosing it. Each kernel must be dispatched exactly once, and all intermediates must
 * be freed by the end. Messages gain context prefixes as they propagate, as in "kernel 2 execution
 * has 4 group dims".
 */
#include "check/exec_plan.h"

#include "check/global_buffers.h"
#include "check/intermediate_lifetimes.h"
#include "outcome.h"

#include <fmt/format.h>

#include <cstddef>
#include <set>
#include <variant>
#include <vector>

namespace compiler::check::exec_plan {

using namespace ir::exec_plan;

namespace {

using LoopIds = std::set<std::size_t>;
using Refs = std::vector<ExecRef>;

// The kernel's execution shape; inserts every execution dimension's loop id
// into `loops`.
Outcome<void> validate_execution(const BoundKernel& kernel, LoopIds& loops);

// Inserts the id of every loop of `actions`, depth first; fails on an id
// already present.
Outcome<void> collect_loop_ids(const std::vector<ir::exec_plan::Action<KernelRef>>& actions,
                               LoopIds& loops);

// `reads` and `writes` are the bindings of the dispatch that runs the
// kernel; `loops` every loop id of the kernel including its execution
// dimensions; `scope` the ids enclosing `actions`.
Outcome<void> validate_block(const ExecPlan& plan, const BoundKernel& kernel, const Refs& reads,
                             const Refs& writes, const LoopIds& loops, const LoopIds& scope,
                             const std::vector<ir::exec_plan::Action<KernelRef>>& actions);

// An access that is read.
Outcome<void> validate_access(const ExecPlan& plan, const std::vector<LocalBuffer>& locals,
                              const Refs& reads, const Refs& writes, const LoopIds& loops,
                              const LoopIds& scope, const ir::exec_plan::Access<KernelRef>& access);

// An access that is written: never a readonly parameter.
Outcome<void> validate_write_access(const ExecPlan& plan, const std::vector<LocalBuffer>& locals,
                                    const Refs& reads, const Refs& writes, const LoopIds& loops,
                                    const LoopIds& scope,
                                    const ir::exec_plan::Access<KernelRef>& access);

// The `source` and `dim` of an extent: the source resolves and has the dim.
Outcome<void> validate_ref_dim(const ExecPlan& plan, const std::vector<LocalBuffer>& locals,
                               const Refs& reads, const Refs& writes,
                               const ir::common::Extent<KernelRef>& extent);

// Checks every Read inside a scale factor, recursing through Unary and Binary nodes.
Outcome<void> validate_scale_expr(const ExecPlan& plan, const std::vector<LocalBuffer>& locals,
                                  const Refs& reads, const Refs& writes, const LoopIds& loops,
                                  const LoopIds& scope,
                                  const ir::exec_plan::ScalarExpr<KernelRef>& expr);

// Failures here are plain messages. Each caller adds its own context prefix before passing one
// upward.
std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// The shape and storage layout of the buffer a reference resolves to.
struct Resolved {
  // Both pointers point into the plan's buffers or the kernel's locals, so they stay valid only
  // while those do.
  const Shape* shape = nullptr;
  const std::vector<Extent<Input>>* layout = nullptr;
};

// Works for any buffer type with shape and layout members, which covers inputs, intermediates,
// outputs and locals alike.
template <class B>
Resolved resolved(const B& buffer) {
  return Resolved{&buffer.shape, &buffer.layout};
}

// Each variant is bounds-checked against its own list in plan.buffers, so an index that is valid
// for inputs may still fail as an output.
Outcome<Resolved> resolve_exec_ref(const ExecPlan& plan, const ExecRef& ref) {
  struct Visitor {
    const Buffers& buffers;
    Outcome<Resolved> operator()(const ExecRef::Input& r) const {
      if (r.index >= buffers.inputs.size())
        return fail(fmt::format("references nonexistent input {}", r.index));
      return resolved(buffers.inputs[r.index]);
    }
    Outcome<Resolved> operator()(const ExecRef::Intermediate& r) const {
      if (r.index >= buffers.intermediates.size())
        return fail(fmt::format("references nonexistent intermediate {}", r.index));
      return resolved(buffers.intermediates[r.index]);
    }
    Outcome<Resolved> operator()(const ExecRef::Output& r) const {
      if (r.index >= buffers.outputs.size())
        return fail(fmt::format("references nonexistent output {}", r.index));
      return resolved(buffers.outputs[r.index]);
    }
  };
  return std::visit(Visitor{plan.buffers}, ref.value);
}

// The bound exec ref of a parameter, or the failure of a parameter index
// that the dispatch does not bind.
Outcome<const ExecRef*> bound_param(const Param& param, const Refs& reads, const Refs& writes) {
  // Writeable parameters index the dispatch's writes and Readonly ones its reads. The final return
  // handles an Arg value outside both enumerators.
  switch (param.arg) {
    case Arg::Writeable:
      if (param.ind >= writes.size())
        return fail(fmt::format("references nonexistent writeable {}", param.ind));
      return &writes[param.ind];
    case Arg::Readonly:
      if (param.ind >= reads.size())
        return fail(fmt::format("references nonexistent readonly {}", param.ind));
      return &reads[param.ind];
  }
  return fail("unknown parameter class");
}

// A Local resolves directly in the kernel's locals. A Param takes two hops: through the dispatch
// binding to an ExecRef, then to a global buffer.
Outcome<Resolved> resolve(const ExecPlan& plan, const std::vector<LocalBuffer>& locals,
                          const Refs& reads, const Refs& writes, const KernelRef& ref) {
  struct Visitor {
    const ExecPlan& plan;
    const std::vector<LocalBuffer>& locals;
    const Refs& reads;
    const Refs& writes;
    Outcome<Resolved> operator()(const Local& local) const {
      if (local.index >= locals.size())
        return fail(fmt::format("references nonexistent local {}", local.index));
      return resolved(locals[local.index]);
    }
    Outcome<Resolved> operator()(const Param& param) const {
      auto exec_ref = bound_param(param, reads, writes);
      if (!exec_ref) return std::unexpected(exec_ref.error());
      return resolve_exec_ref(plan, **exec_ref);
    }
  };
  return std::visit(Visitor{plan, locals, reads, writes}, ref.value);
}

// Separates an id unknown to the kernel from one that exists but does not enclose the use. A loop
// id that exists only in a sibling loop's body fails with "outside scope".
Outcome<void> check_loop_ref(const LoopIds& loops, const LoopIds& scope, std::size_t id) {
  if (!loops.contains(id)) return fail(fmt::format("references nonexistent loop {}", id));
  if (!scope.contains(id)) return fail(fmt::format("references loop {} outside scope", id));
  return {};
}

// A reconstructed iterator combines n loops with n - 1 factors, for example 3 loops with 2
// factors. Every loop must be in scope.
Outcome<void> check_iter(const LoopIds& loops, const LoopIds& scope, const Iter& iter) {
  struct Visitor {
    const LoopIds& loops;
    const LoopIds& scope;
    Outcome<void> operator()(const Iter::Loop& loop) const {
      return check_loop_ref(loops, scope, loop.id);
    }
    Outcome<void> operator()(const Iter::Reconstructed& rec) const {
      if (rec.loops.empty()) return fail("reconstructed iterator has no loops");
      if (rec.loops.size() != rec.factors.size() + 1)
        return fail(fmt::format("reconstructed iterator has {} loops and {} factors",
                                rec.loops.size(), rec.factors.size()));
      for (std::size_t id : rec.loops) {
        if (auto r = check_loop_ref(loops, scope, id); !r) return r;
      }
      return {};
    }
  };
  return std::visit(Visitor{loops, scope}, iter.value);
}

// Everything of one kernel that does not depend on a dispatch's bindings.
Outcome<void> check_kernel_alone(const ExecPlan& plan, const BoundKernel& kernel) {
  // Parameters must be numbered in order: readonlys[j] must equal Param{Readonly, j}. A
  // readonlys[1] of Param{Readonly, 0} fails as "read 1 is …".
  for (std::size_t j = 0; j < kernel.readonlys.size(); ++j) {
    const Param& param = kernel.readonlys[j];
    if (param != Param{Arg::Readonly, j})
      return fail(fmt::format("read {} is {}", j, debug_string(param)));
  }
  for (std::size_t j = 0; j < kernel.writeables.size(); ++j) {
    const Param& param = kernel.writeables[j];
    if (param != Param{Arg::Writeable, j})
      return fail(fmt::format("write {} is {}", j, debug_string(param)));
  }
  for (std::size_t l = 0; l < kernel.locals.size(); ++l) {
    const LocalBuffer& local = kernel.locals[l];
    // Locals live inside the kernel and may not use global storage.
    if (local.storage == Storage::Global) return fail(fmt::format("local {} is global", l));
    if (auto r = check_buffer_dims(plan.buffers, local, fmt::format("local {}", l)); !r) return r;
  }
  // This pass catches repeated loop ids once per kernel. check_dispatch rebuilds the same set
  // later, and by then it cannot fail.
  LoopIds loops;
  if (auto r = validate_execution(kernel, loops); !r)
    return fail(fmt::format("execution {}", r.error()));
  return collect_loop_ids(kernel.actions, loops);
}

// The caller has already checked dispatch.kernel against plan.kernels. allocated holds the
// intermediates live at this step.
Outcome<void> check_dispatch(const ExecPlan& plan, const Dispatch& dispatch,
                             const std::set<std::size_t>& allocated) {
  const BoundKernel& kernel = plan.kernels[dispatch.kernel];
  // Binding counts must equal the kernel's parameter counts, so every in-range Param index has a
  // binding.
  if (dispatch.reads.size() != kernel.readonlys.size())
    return fail(fmt::format("kernel {} has {} reads but dispatch binds {}", dispatch.kernel,
                            kernel.readonlys.size(), dispatch.reads.size()));
  if (dispatch.writes.size() != kernel.writeables.size())
    return fail(fmt::format("kernel {} has {} writes but dispatch binds {}", dispatch.kernel,
                            kernel.writeables.size(), dispatch.writes.size()));
  // Every binding must resolve, and any intermediate among them must be live when the dispatch
  // runs.
  for (const Refs* refs : {&dispatch.reads, &dispatch.writes}) {
    for (const ExecRef& ref : *refs) {
      if (auto r = resolve_exec_ref(plan, ref); !r) return std::unexpected(r.error());
      if (const auto* inter = std::get_if<ExecRef::Intermediate>(&ref.value);
          inter && !allocated.contains(inter->index))
        return fail(fmt::format("references unallocated intermediate {}", inter->index));
    }
  }
  LoopIds loops;
  if (auto r = validate_execution(kernel, loops); !r) return r;
  const Refs& reads = dispatch.reads;
  const Refs& writes = dispatch.writes;
  // Group and lane extents are checked with this dispatch's bindings, since a Param extent
  // resolves through them.
  for (std::size_t g = 0; g < kernel.execution.group.size(); ++g) {
    if (auto r =
            validate_ref_dim(plan, kernel.locals, reads, writes, kernel.execution.group[g].extent);
        !r)
      return fail(fmt::format("group dim {} extent {}", g, r.error()));
  }
  for (std::size_t l = 0; l < kernel.execution.lane.size(); ++l) {
    if (auto r =
            validate_ref_dim(plan, kernel.locals, reads, writes, kernel.execution.lane[l].extent);
        !r)
      return fail(fmt::format("lane dim {} extent {}", l, r.error()));
  }
  // The execution dimensions enclose the whole body.
  const LoopIds scope = loops;
  // scope was copied before the body's ids were added. Body loops are then known to the kernel but
  // only come into scope once entered.
  if (auto r = collect_loop_ids(kernel.actions, loops); !r) return r;
  return validate_block(plan, kernel, reads, writes, loops, scope, kernel.actions);
}

// Steps are visited in order, and lifetimes uses the step index s to judge each alloc and free
// against earlier steps.
Outcome<void> check_steps(const ExecPlan& plan) {
  IntermediateLifetimes lifetimes(plan.buffers.intermediates.size());
  std::set<std::size_t> dispatched;
  for (std::size_t s = 0; s < plan.exec.steps.size(); ++s) {
    struct Visitor {
      const ExecPlan& plan;
      std::size_t s;
      IntermediateLifetimes& lifetimes;
      std::set<std::size_t>& dispatched;
      Outcome<void> operator()(const Step::Alloc& alloc) const { return lifetimes.alloc(s, alloc); }
      Outcome<void> operator()(const Step::Free& free) const { return lifetimes.free(s, free); }
      Outcome<void> operator()(const Dispatch& dispatch) const {
        const std::size_t k = dispatch.kernel;
        if (k >= plan.kernels.size())
          return fail(fmt::format("step {} dispatch references nonexistent kernel {}", s, k));
        // Rejects a second dispatch of a kernel. Together with the later loop, this means each
        // kernel runs exactly once.
        if (!dispatched.insert(k).second)
          return fail(fmt::format("step {} dispatch repeats kernel {}", s, k));
        if (auto r = check_dispatch(plan, dispatch, lifetimes.live()); !r)
          return fail(fmt::format("step {} dispatch {}", s, r.error()));
        return {};
      }
    };
    // The visitor is rebuilt for each step so it carries that step's index s.
    if (auto r = std::visit(Visitor{plan, s, lifetimes, dispatched}, plan.exec.steps[s].value); !r)
      return r;
  }
  for (std::size_t k = 0; k < plan.kernels.size(); ++k) {
    if (!dispatched.contains(k)) return fail(fmt::format("kernel {} is not dispatched", k));
  }
  // Passes only if no intermediate is still live after the last step.
  return lifetimes.all_freed();
}

// Checks one action against a fixed context. validate_block makes one checker per block, so scope
// is the set of loops enclosing that block.
struct ActionChecker {
  const ExecPlan& plan;
  const BoundKernel& kernel;
  const Refs& reads;
  const Refs& writes;
  const LoopIds& loops;
  const LoopIds& scope;

  // Writes go through validate_write_access, which also rejects readonly parameters.
  Outcome<void> write(const Access<KernelRef>& access) const {
    return validate_write_access(plan, kernel.locals, reads, writes, loops, scope, access);
  }
  Outcome<void> read(const Access<KernelRef>& access) const {
    return validate_access(plan, kernel.locals, reads, writes, loops, scope, access);
  }

  Outcome<void> operator()(const Action<KernelRef>::Loop& loop) const {
    // Body loops must be serial: parallel dimensions come only from the execution shape.
    if (loop.parallel) return fail(fmt::format("loop {} is not serial", loop.id));
    if (auto r = validate_ref_dim(plan, kernel.locals, reads, writes, loop.extent); !r)
      return fail(fmt::format("loop {} extent {}", loop.id, r.error()));
    // The body sees this loop in scope. loops is the whole kernel's set and stays shared.
    LoopIds inner = scope;
    inner.insert(loop.id);
    return validate_block(plan, kernel, reads, writes, loops, inner, loop.body.actions);
  }
  Outcome<void> operator()(const Action<KernelRef>::Init& init) const {
    if (auto r = write(init.write); !r) return fail(fmt::format("init {}", r.error()));
    // Every zero-check loop must be in scope at the init.
    for (std::size_t id : init.zero_check) {
      if (auto r = check_loop_ref(loops, scope, id); !r)
        return fail(fmt::format("init zero check {}", r.error()));
    }
    return {};
  }
  Outcome<void> operator()(const Action<KernelRef>::Compute& compute) const {
    // The write is checked before the reads. A read failure carries its index j.
    if (auto r = write(compute.write); !r) return fail(fmt::format("compute write {}", r.error()));
    for (std::size_t j = 0; j < compute.reads.size(); ++j) {
      if (auto r = read(compute.reads[j]); !r)
        return fail(fmt::format("compute read {} {}", j, r.error()));
    }
    return {};
  }
  Outcome<void> operator()(const Action<KernelRef>::Snapshot& snapshot) const {
    if (auto r = write(snapshot.write); !r)
      return fail(fmt::format("snapshot write {}", r.error()));
    if (auto r = read(snapshot.read); !r) return fail(fmt::format("snapshot read {}", r.error()));
    return {};
  }
  Outcome<void> operator()(const Action<KernelRef>::Scale& scale) const {
    if (auto r = write(scale.write); !r) return fail(fmt::format("scale write {}", r.error()));
    // Every read inside the factor must resolve and index only loops in scope.
    if (auto r =
            validate_scale_expr(plan, kernel.locals, reads, writes, loops, scope, scale.factor);
        !r)
      return fail(fmt::format("scale factor {}", r.error()));
    return {};
  }
};

// Allows at most three group and three lane dimensions. Ids must be distinct across both lists and
// from any already in loops. Example: group ids {0,1} with lane id 1 fails as "lane dim 0 repeats
// loop id 1".
Outcome<void> validate_execution(const BoundKernel& kernel, LoopIds& loops) {
  const ExecutionShape& execution = kernel.execution;
  if (execution.group.size() > 3)
    return fail(fmt::format("has {} group dims", execution.group.size()));
  if (execution.lane.size() > 3)
    return fail(fmt::format("has {} lane dims", execution.lane.size()));
  for (std::size_t g = 0; g < execution.group.size(); ++g) {
    const std::size_t id = execution.group[g].loop_id;
    if (!loops.insert(id).second)
      return fail(fmt::format("group dim {} repeats loop id {}", g, id));
  }
  for (std::size_t l = 0; l < execution.lane.size(); ++l) {
    const std::size_t id = execution.lane[l].loop_id;
    if (!loops.insert(id).second) return fail(fmt::format("lane dim {} repeats loop id {}", l, id));
  }
  return {};
}

// Only Loop actions carry ids. Nested bodies are visited depth-first, so an id may appear only
// once anywhere in the kernel.
Outcome<void> collect_loop_ids(const std::vector<Action<KernelRef>>& actions, LoopIds& loops) {
  for (const Action<KernelRef>& action : actions) {
    const auto* loop = std::get_if<Action<KernelRef>::Loop>(&action.value);
    if (loop == nullptr) continue;
    if (!loops.insert(loop->id).second)
      return fail(fmt::format("loop id {} is repeated", loop->id));
    if (auto r = collect_loop_ids(loop->body.actions, loops); !r) return r;
  }
  return {};
}

Outcome<void> validate_block(const ExecPlan& plan, const BoundKernel& kernel, const Refs& reads,
                             const Refs& writes, const LoopIds& loops, const LoopIds& scope,
                             const std::vector<Action<KernelRef>>& actions) {
  // Stops at the first failing action.
  const ActionChecker checker{plan, kernel, reads, writes, loops, scope};
  for (const Action<KernelRef>& action : actions) {
    if (auto r = std::visit(checker, action.value); !r) return r;
  }
  return {};
}

Outcome<void> validate_access(const ExecPlan& plan, const std::vector<LocalBuffer>& locals,
                              const Refs& reads, const Refs& writes, const LoopIds& loops,
                              const LoopIds& scope, const Access<KernelRef>& access) {
  auto buffer = resolve(plan, locals, reads, writes, access.buffer);
  if (!buffer) return std::unexpected(buffer.error());
  // The index count is compared with the layout's rank, not the shape's.
  if (access.indexes.size() != buffer->layout->size())
    return fail(fmt::format("access has {} indexes for layout rank {}", access.indexes.size(),
                            buffer->layout->size()));
  for (const Iter& iter : access.indexes) {
    if (auto r = check_iter(loops, scope, iter); !r) return r;
  }
  return {};
}

Outcome<void> validate_write_access(const ExecPlan& plan, const std::vector<LocalBuffer>& locals,
                                    const Refs& reads, const Refs& writes, const LoopIds& loops,
                                    const LoopIds& scope, const Access<KernelRef>& access) {
  // A Param is checked for a binding before its class, so an unbound index reports as nonexistent
  // rather than as a readonly write. Other buffers only need to resolve here; validate_access
  // resolves them again.
  if (const auto* param = std::get_if<Param>(&access.buffer.value)) {
    if (auto r = bound_param(*param, reads, writes); !r) return std::unexpected(r.error());
    if (param->arg == Arg::Readonly)
      return fail(fmt::format("writes {} outside writeables", debug_string(access.buffer)));
  } else if (auto r = resolve(plan, locals, reads, writes, access.buffer); !r) {
    return std::unexpected(r.error());
  }
  return validate_access(plan, locals, reads, writes, loops, scope, access);
}

Outcome<void> validate_ref_dim(const ExecPlan& plan, const std::vector<LocalBuffer>& locals,
                               const Refs& reads, const Refs& writes,
                               const Extent<KernelRef>& extent) {
  auto buffer = resolve(plan, locals, reads, writes, extent.source);
  if (!buffer) return std::unexpected(buffer.error());
  // dim counts against the shape's dimensions, not the layout. A shape with 2 dims rejects dim 2.
  if (extent.dim >= buffer->shape->dims.size())
    return fail(fmt::format("references nonexistent dim {} of {}", extent.dim,
                            debug_string(extent.source)));
  return {};
}

Outcome<void> validate_scale_expr(const ExecPlan& plan, const std::vector<LocalBuffer>& locals,
                                  const Refs& reads, const Refs& writes, const LoopIds& loops,
                                  const LoopIds& scope, const ScalarExpr<KernelRef>& expr) {
  using Expr = ScalarExpr<KernelRef>;
  struct Visitor {
    const ExecPlan& plan;
    const std::vector<LocalBuffer>& locals;
    const Refs& reads;
    const Refs& writes;
    const LoopIds& loops;
    const LoopIds& scope;
    Outcome<void> operator()(const Expr::Read& read) const {
      return validate_access(plan, locals, reads, writes, loops, scope, read.access);
    }
    Outcome<void> operator()(const Expr::Unary& unary) const {
      return validate_scale_expr(plan, locals, reads, writes, loops, scope, *unary.operand);
    }
    Outcome<void> operator()(const Expr::Binary& binary) const {
      if (auto r = validate_scale_expr(plan, locals, reads, writes, loops, scope, *binary.lhs); !r)
        return r;
      return validate_scale_expr(plan, locals, reads, writes, loops, scope, *binary.rhs);
    }
  };
  // The visitor covers every alternative, so the variant holds only Read, Unary and Binary nodes.
  return std::visit(Visitor{plan, locals, reads, writes, loops, scope}, expr.value);
}

}  // namespace

Outcome<void> validate_exec_plan(const ExecPlan& plan) {
  // The order matters: buffers first, then every kernel alone, then the steps. check_dispatch
  // relies on each kernel having passed check_kernel_alone.
  if (auto r = check_global_buffers(plan.count, plan.ranks, plan.shapes, plan.buffers); !r)
    return r;
  for (std::size_t k = 0; k < plan.kernels.size(); ++k) {
    if (auto r = check_kernel_alone(plan, plan.kernels[k]); !r)
      return fail(fmt::format("kernel {} {}", k, r.error()));
  }
  return check_steps(plan);
}

}  // namespace compiler::check::exec_plan
