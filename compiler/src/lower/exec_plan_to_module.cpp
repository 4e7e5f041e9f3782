/*
 * Builds a module from one execution plan: the four entry functions, plus one kernel function for
 * each plan kernel. count, ranks and shapes write constants or program-input dimensions into their
 * result arrays. exec binds each program input and output to a view named in{i} or out{o}, then
 * emits one statement per plan step, keeping plan order. The names made here (in, s, out and f
 * prefixes with an index) must match between exec's statements and the kernel functions. Each
 * kernel body is lowered against the first step that dispatches it, and a kernel with no such step
 * fails the whole lowering.
 */
#include "lower/exec_plan_to_module.h"
#include "outcome.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "lower/kernel_body.h"
#include "lower/module_build.h"
#include "visit.h"

namespace compiler::lower::exec_plan_to_module {

namespace {

namespace ep = ir::exec_plan;
namespace m = ir::module;
using namespace module_build;
using ep::ShapeDim;
using kernel_body::extent_expr;

// Wraps the message in a LowerError, so callers can return it directly as the failed Outcome.
std::unexpected<LowerError> fail(std::string message) {
  return std::unexpected(LowerError{std::move(message)});
}

// inputs[input].shape[dim], as the exec and shapes functions read it.
m::Expr exec_input_dim(std::size_t input, std::size_t dim) {
  // For example, input 1 and dim 0 give inputs[1].shape[0], read at run time rather than fixed
  // here.
  return index(field(index(ident("inputs"), usize(input)), m::FieldName::Shape), usize(dim));
}

// These names must equal the Let names bound in lower_exec and the s{n} names of Alloc and Free;
// for example, Intermediate 2 becomes "s2".
std::string buffer_name(const ep::ExecRef& ref) {
  struct Visitor {
    std::string operator()(const ep::ExecRef::Input& r) const {
      return fmt::format("in{}", r.index);
    }
    std::string operator()(const ep::ExecRef::Intermediate& r) const {
      return fmt::format("s{}", r.index);
    }
    std::string operator()(const ep::ExecRef::Output& r) const {
      return fmt::format("out{}", r.index);
    }
  };
  return std::visit(Visitor{}, ref.value);
}

// Scans the steps in order and returns the earliest dispatch of kernel k, or nullptr when no step
// dispatches it; later dispatches of the same kernel are not consulted.
const ep::Dispatch* first_dispatch(const ep::ExecPlan& plan, std::size_t k) {
  for (const ep::Step& step : plan.exec.steps) {
    const auto* d = std::get_if<ep::Dispatch>(&step.value);
    if (d != nullptr && d->kernel == k) return d;
  }
  return nullptr;
}

// ------------------------------------------------------------ entry points

m::Fn lower_count(const ep::ExecPlan& plan) {
  m::Block body;
  // The count is a constant taken from the plan, not computed at run time.
  body.stmts.push_back(m::Return{usize(plan.count)});
  return m::Fn{"count", std::move(body), m::Signature::Count};
}

m::Fn lower_ranks(const ep::ExecPlan& plan) {
  m::Block body;
  // Emits one assignment per rank; ranks {2, 3} give ranks[0] = 2 and ranks[1] = 3.
  for (std::size_t i = 0; i < plan.ranks.size(); ++i)
    body.stmts.push_back(m::Assign{usize(plan.ranks[i]), place_index(var("ranks"), usize(i))});
  body.stmts.push_back(m::Return{});
  return m::Fn{"ranks", std::move(body), m::Signature::Ranks};
}

m::Fn lower_shapes(const ep::ExecPlan& plan) {
  m::Block body;
  for (std::size_t o = 0; o < plan.shapes.size(); ++o) {
    const auto& dims = plan.shapes[o].dims;
    for (std::size_t j = 0; j < dims.size(); ++j) {
      // Each output dimension is copied from one program-input dimension, so shapes[o][j] needs no
      // arithmetic.
      body.stmts.push_back(m::Assign{exec_input_dim(dims[j].input, dims[j].dim),
                                     place_index(place_index(var("shapes"), usize(o)), usize(j))});
    }
  }
  body.stmts.push_back(m::Return{});
  return m::Fn{"shapes", std::move(body), m::Signature::Shapes};
}

// The statement of one step of the exec function.
m::Stmt lower_step(const ep::ExecPlan& plan, const ep::Step& step) {
  return std::visit(overloaded{
                        [&](const ep::Step::Alloc& alloc) -> m::Stmt {
                          const ep::Buffer& buffer = plan.buffers.intermediates[alloc.intermediate];
                          // The shape is the logical size, while the layout holds storage extents
                          // from extent_expr; a Base kind with factors {4} over 10 gives (10 + 4 -
                          // 1) / 4 = 3.
                          m::Alloc stmt{fmt::format("s{}", alloc.intermediate), {}, {}};
                          for (const ShapeDim& d : buffer.shape.dims)
                            stmt.shape.push_back(exec_input_dim(d.input, d.dim));
                          for (const auto& extent : buffer.layout)
                            stmt.layout.push_back(extent_expr(
                                exec_input_dim(extent.source.value, extent.dim), extent.kind));
                          return stmt;
                        },
                        [](const ep::Dispatch& dispatch) -> m::Stmt {
                          // The order of reads and writes here fixes the readonlys and writeables
                          // indexes that kernel bodies use for their parameters.
                          m::Dispatch stmt{fmt::format("f{}", dispatch.kernel), {}, {}};
                          for (const auto& r : dispatch.reads)
                            stmt.readonlys.push_back(buffer_name(r));
                          for (const auto& w : dispatch.writes)
                            stmt.writeables.push_back(buffer_name(w));
                          return stmt;
                        },
                        [](const ep::Step::Free& free) -> m::Stmt {
                          return m::Free{fmt::format("s{}", free.intermediate)};
                        },
                    },
                    step.value);
}

m::Fn lower_exec(const ep::ExecPlan& plan) {
  m::Block body;
  for (std::size_t i = 0; i < plan.buffers.inputs.size(); ++i) {
    // Views are bound before any step, because dispatch statements refer to these in{i} and out{o}
    // names.
    body.stmts.push_back(m::Let{m::ty::View{}, fmt::format("in{}", i),
                                convert(m::Conversion::AsView, index(ident("inputs"), usize(i)))});
  }
  for (std::size_t o = 0; o < plan.buffers.outputs.size(); ++o) {
    body.stmts.push_back(
        m::Let{m::ty::ViewMut{}, fmt::format("out{}", o),
               convert(m::Conversion::AsViewMut, index(ident("outputs"), usize(o)))});
  }
  for (const ep::Step& step : plan.exec.steps) body.stmts.push_back(lower_step(plan, step));
  body.stmts.push_back(m::Return{});
  return m::Fn{"exec", std::move(body), m::Signature::Exec};
}

}  // namespace

Outcome<m::Module, LowerError> lower_exec_plan_to_module(const ep::ExecPlan& plan) {
  // The kernel list starts empty and is filled below in kernel order, so kernel k becomes f{k}.
  m::Module module{lower_count(plan), lower_ranks(plan), lower_shapes(plan), lower_exec(plan), {}};
  for (std::size_t k = 0; k < plan.kernels.size(); ++k) {
    const ep::Dispatch* dispatch = first_dispatch(plan, k);
    if (dispatch == nullptr) return fail(fmt::format("kernel {} is never dispatched", k));
    // Loops execution runs the group dimensions and then the lane dimensions as counted loops.
    auto body = kernel_body::lower_kernel_body(plan.kernels[k], plan.buffers, *dispatch,
                                               kernel_body::Execution::Loops);
    // On any kernel error the partly built module is dropped and that error is returned.
    if (!body) return std::unexpected(body.error());
    module.kernels.push_back(m::Fn{fmt::format("f{}", k), std::move(*body), m::Signature::Kernel});
  }
  return module;
}

}  // namespace compiler::lower::exec_plan_to_module
