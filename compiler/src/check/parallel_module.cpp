/*
 * Validates a parallel module in three stages: the global buffers, each device kernel's parameter
 * layout and geometry dimension counts, and the host step list, returning the first failure.
 * check_host walks the steps in order, feeding Alloc and Free to an IntermediateLifetimes tracker
 * whose live set decides which intermediates each launch may bind. Each launch is checked for
 * binding counts, for buffers that exist, and for grid and block extents naming real dimensions of
 * bound buffers or kernel locals. After the last step, every device kernel must have been launched
 * exactly once and lifetimes.all_freed must pass.
 */
#include "check/parallel_module.h"

#include "check/global_buffers.h"
#include "check/intermediate_lifetimes.h"
#include "outcome.h"

#include <fmt/format.h>

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace compiler::check::parallel_module {

namespace {

namespace ep = ir::exec_plan;
namespace pm = ir::parallel_module;

using Refs = std::vector<ep::ExecRef>;

std::unexpected<std::string> fail(std::string message) {
  return std::unexpected(std::move(message));
}

// "readonly 1", "writeable 0", "local 2".
std::string param_name(const ep::Param& param) {
  // The fallback after the switch covers any Arg value the two cases do not match.
  switch (param.arg) {
    case ep::Arg::Readonly:
      return fmt::format("readonly {}", param.ind);
    case ep::Arg::Writeable:
      return fmt::format("writeable {}", param.ind);
  }
  return fmt::format("parameter {}", param.ind);
}

std::string ref_name(const ep::KernelRef& ref) {
  struct Visitor {
    std::string operator()(const ep::Param& param) const { return param_name(param); }
    std::string operator()(const ep::Local& local) const {
      return fmt::format("local {}", local.index);
    }
  };
  return std::visit(Visitor{}, ref.value);
}

// What a launch needs of its kernel whatever it binds: parameter j of each
// class is that class's j-th binding, and the geometry fits a grid and a
// block.
Outcome<void> check_device_kernel(const pm::DeviceKernel& kernel) {
  // Requiring readonly j to be Param{Readonly, j}, and the same for writeables, makes
  // launch.reads[j] and launch.writes[j] bind parameter j directly. For example, readonlys
  // [{Readonly,0},{Readonly,2}] fails with "read 1 is readonly 2".
  for (std::size_t j = 0; j < kernel.readonlys.size(); ++j) {
    if (kernel.readonlys[j] != ep::Param{ep::Arg::Readonly, j})
      return fail(fmt::format("read {} is {}", j, param_name(kernel.readonlys[j])));
  }
  for (std::size_t j = 0; j < kernel.writeables.size(); ++j) {
    if (kernel.writeables[j] != ep::Param{ep::Arg::Writeable, j})
      return fail(fmt::format("write {} is {}", j, param_name(kernel.writeables[j])));
  }
  if (kernel.execution.group.size() > 3)
    return fail(fmt::format("has {} group dims", kernel.execution.group.size()));
  if (kernel.execution.lane.size() > 3)
    return fail(fmt::format("has {} lane dims", kernel.execution.lane.size()));
  return {};
}

// The global buffer `ref` names.
Outcome<const ep::Buffer*> global_buffer(const ep::Buffers& buffers, const ep::ExecRef& ref) {
  // Each reference kind is bounds-checked against its own list, and the result points into
  // `buffers`.
  struct Visitor {
    const ep::Buffers& buffers;
    Outcome<const ep::Buffer*> operator()(const ep::ExecRef::Input& r) const {
      if (r.index >= buffers.inputs.size())
        return fail(fmt::format("binds nonexistent input {}", r.index));
      return &buffers.inputs[r.index];
    }
    Outcome<const ep::Buffer*> operator()(const ep::ExecRef::Intermediate& r) const {
      if (r.index >= buffers.intermediates.size())
        return fail(fmt::format("binds nonexistent intermediate {}", r.index));
      return &buffers.intermediates[r.index];
    }
    Outcome<const ep::Buffer*> operator()(const ep::ExecRef::Output& r) const {
      if (r.index >= buffers.outputs.size())
        return fail(fmt::format("binds nonexistent output {}", r.index));
      return &buffers.outputs[r.index];
    }
  };
  return std::visit(Visitor{buffers}, ref.value);
}

// The number of shape dims of the buffer a grid or block extent reads: a
// parameter as `launch` binds it, or a local of `kernel`.
Outcome<std::size_t> extent_rank(const pm::ParallelModule& module, const pm::DeviceKernel& kernel,
                                 const pm::Launch& launch, const ep::KernelRef& ref) {
  struct Visitor {
    const pm::ParallelModule& module;
    const pm::DeviceKernel& kernel;
    const pm::Launch& launch;
    // A parameter resolves through the launch's bindings: Readonly uses launch.reads and anything
    // else uses launch.writes. The rank is therefore that of whichever global buffer this launch
    // binds.
    Outcome<std::size_t> operator()(const ep::Param& param) const {
      const Refs& refs = param.arg == ep::Arg::Readonly ? launch.reads : launch.writes;
      if (param.ind >= refs.size())
        return fail(fmt::format("references unbound {}", param_name(param)));
      auto buffer = global_buffer(module.buffers, refs[param.ind]);
      if (!buffer) return std::unexpected(buffer.error());
      return (*buffer)->shape.dims.size();
    }
    Outcome<std::size_t> operator()(const ep::Local& local) const {
      if (local.index >= kernel.locals.size())
        return fail(fmt::format("references nonexistent local {}", local.index));
      return kernel.locals[local.index].shape.dims.size();
    }
  };
  return std::visit(Visitor{module, kernel, launch}, ref.value);
}

// The launch's grid and block extents, which the host computes from the
// buffers the launch binds.
Outcome<void> check_geometry(const pm::ParallelModule& module, const pm::DeviceKernel& kernel,
                             const pm::Launch& launch) {
  // Group dimensions are reported as "grid" and lane dimensions as "block". For example, an extent
  // naming dim 2 of a buffer with a 2-dim shape fails, because dims run 0 and 1.
  const std::pair<const std::vector<ep::ExecutionDim>*, const char*> classes[] = {
      {&kernel.execution.group, "grid"}, {&kernel.execution.lane, "block"}};
  for (const auto& [dims, name] : classes) {
    for (std::size_t d = 0; d < dims->size(); ++d) {
      const ep::Extent<ep::KernelRef>& extent = (*dims)[d].extent;
      auto rank = extent_rank(module, kernel, launch, extent.source);
      if (!rank) return fail(fmt::format("{} dim {} extent {}", name, d, rank.error()));
      if (extent.dim >= *rank)
        return fail(fmt::format("{} dim {} extent references nonexistent dim {} of {}", name, d,
                                extent.dim, ref_name(extent.source)));
    }
  }
  return {};
}

Outcome<void> check_launch(const pm::ParallelModule& module, const pm::Launch& launch,
                           const std::set<std::size_t>& allocated) {
  // launch.kernel is used as an index unchecked; check_host has already confirmed it is below
  // module.kernels.size().
  const pm::DeviceKernel& kernel = module.kernels[launch.kernel];
  if (launch.reads.size() != kernel.readonlys.size())
    return fail(fmt::format("binds {} reads for the {} of device kernel {}", launch.reads.size(),
                            kernel.readonlys.size(), launch.kernel));
  if (launch.writes.size() != kernel.writeables.size())
    return fail(fmt::format("binds {} writes for the {} of device kernel {}", launch.writes.size(),
                            kernel.writeables.size(), launch.kernel));
  // Inputs and outputs only need to exist. An intermediate must also be in `allocated`, the set of
  // intermediates alive at this step.
  for (const Refs* refs : {&launch.reads, &launch.writes}) {
    for (const ep::ExecRef& ref : *refs) {
      if (auto r = global_buffer(module.buffers, ref); !r) return std::unexpected(r.error());
      if (const auto* inter = std::get_if<ep::ExecRef::Intermediate>(&ref.value);
          inter != nullptr && !allocated.contains(inter->index))
        return fail(fmt::format("binds unallocated intermediate {}", inter->index));
    }
  }
  return check_geometry(module, kernel, launch);
}

// The host steps in order, then what must hold once they have all run.
Outcome<void> check_host(const pm::ParallelModule& module) {
  // The tracker is sized by the intermediate count. Its state carries from step to step, so an
  // Alloc must come before any launch binding that intermediate.
  IntermediateLifetimes lifetimes(module.buffers.intermediates.size());
  std::set<std::size_t> launched;
  for (std::size_t s = 0; s < module.host.steps.size(); ++s) {
    struct Visitor {
      const pm::ParallelModule& module;
      std::size_t s;
      IntermediateLifetimes& lifetimes;
      std::set<std::size_t>& launched;
      Outcome<void> operator()(const ep::Step::Alloc& alloc) const {
        return lifetimes.alloc(s, alloc);
      }
      Outcome<void> operator()(const ep::Step::Free& free) const { return lifetimes.free(s, free); }
      Outcome<void> operator()(const pm::Launch& launch) const {
        const std::size_t k = launch.kernel;
        if (k >= module.kernels.size())
          return fail(fmt::format("step {} launch references nonexistent device kernel {}", s, k));
        // The set rejects a second launch of the same device kernel, and the loop after the steps
        // rejects a kernel never launched, so each kernel runs exactly once.
        if (!launched.insert(k).second)
          return fail(fmt::format("step {} launch repeats device kernel {}", s, k));
        if (auto r = check_launch(module, launch, lifetimes.live()); !r)
          return fail(fmt::format("step {} launch {}", s, r.error()));
        return {};
      }
    };
    if (auto r = std::visit(Visitor{module, s, lifetimes, launched}, module.host.steps[s].value);
        !r)
      return r;
  }
  for (std::size_t k = 0; k < module.kernels.size(); ++k) {
    if (!launched.contains(k)) return fail(fmt::format("device kernel {} is not launched", k));
  }
  // Reached only after every step and launch passed, so the freeing requirement is judged on the
  // whole host sequence.
  return lifetimes.all_freed();
}

}  // namespace

Outcome<void> validate_parallel_module(const pm::ParallelModule& module) {
  if (auto r = check_global_buffers(module.count, module.ranks, module.shapes, module.buffers); !r)
    return r;
  // Kernel checks do not depend on any launch, so a bad kernel is reported before any host step is
  // examined.
  for (std::size_t k = 0; k < module.kernels.size(); ++k) {
    if (auto r = check_device_kernel(module.kernels[k]); !r)
      return fail(fmt::format("device kernel {} {}", k, r.error()));
  }
  return check_host(module);
}

}  // namespace compiler::check::parallel_module
