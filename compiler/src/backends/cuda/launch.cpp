/*
 * Derives the grid and block sizes of each kernel launch as functions of the program input
 * extents, and checks concrete sizes against device limits. kernel_dims lists which input
 * dimension every parameter and local dimension of a kernel carries, using the buffers bound at
 * its first launch. resolve_extent looks an execution extent up in that list. launch_geometry_of
 * walks the host steps in order and builds one KernelGeometry per launch, taking group dimensions
 * as grid and lane dimensions as block. apply_kind turns an input extent into one launch size, and
 * check_launch reports the first limit a set of sizes breaks.
 */
#include "backends/cuda/launch.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "backends/cuda/render.h"

namespace compiler::backends::cuda {

namespace {

namespace ep = ir::exec_plan;
namespace pm = ir::parallel_module;
using ep::KernelRef;
using ir::common::Base;
using ir::common::Extent;
using ir::common::ExtentKind;
using ir::common::Semantic;
using ir::common::Split;

// Dimension `position` of a kernel parameter or local carries dimension
// `shape_dim` of the program inputs.
struct SemanticDim {
  // Index of this dimension within the shape or layout of the parameter or local named by ref.
  std::size_t position = 0;
  KernelRef ref;
  ep::ShapeDim shape_dim;
};
using SemanticDims = std::vector<SemanticDim>;

std::size_t product(const std::vector<std::size_t>& factors) {
  std::size_t p = 1;
  // An empty factor list gives 1.
  for (std::size_t f : factors) p *= f;
  return p;
}

const pm::Launch& first_launch(const pm::ParallelModule& module, std::size_t k) {
  for (const pm::HostStep& step : module.host.steps) {
    const auto* launch = std::get_if<pm::Launch>(&step.value);
    // The first Launch step for kernel k in host order; if there is none, render_defect aborts.
    if (launch != nullptr && launch->kernel == k) return *launch;
  }
  render_defect(fmt::format("device kernel {} is never launched", k));
}

const ep::Buffer& global_buffer(const ep::Buffers& buffers, const ep::ExecRef& ref) {
  struct Visitor {
    const ep::Buffers& buffers;
    const std::vector<ep::Buffer>& operator()(const ep::ExecRef::Input&) const {
      return buffers.inputs;
    }
    const std::vector<ep::Buffer>& operator()(const ep::ExecRef::Intermediate&) const {
      return buffers.intermediates;
    }
    const std::vector<ep::Buffer>& operator()(const ep::ExecRef::Output&) const {
      return buffers.outputs;
    }
  };
  const auto& list = std::visit(Visitor{buffers}, ref.value);
  // Every ExecRef alternative carries an index, read here through a generic lambda.
  const std::size_t index = std::visit([](const auto& r) { return r.index; }, ref.value);
  if (index >= list.size()) render_defect("launch references nonexistent buffer");
  return list[index];
}

// What every dimension of kernel k's parameters (bound as at its first
// launch) and locals carries.
SemanticDims kernel_dims(const pm::ParallelModule& module, std::size_t k) {
  const pm::Launch& launch = first_launch(module, k);
  SemanticDims dims;
  // Readonly parameters come before writeable ones, and j counts within each class, matching the
  // Param{arg, j} that kernel bodies refer to.
  const std::pair<const std::vector<ep::ExecRef>*, ep::Arg> classes[] = {
      {&launch.reads, ep::Arg::Readonly}, {&launch.writes, ep::Arg::Writeable}};
  for (const auto& [refs, arg] : classes) {
    for (std::size_t j = 0; j < refs->size(); ++j) {
      const auto& shape = global_buffer(module.buffers, (*refs)[j]).shape.dims;
      for (std::size_t d = 0; d < shape.size(); ++d)
        dims.push_back({d, KernelRef{ep::Param{arg, j}}, shape[d]});
    }
  }
  const pm::DeviceKernel& kernel = module.kernels[k];
  for (std::size_t l = 0; l < kernel.locals.size(); ++l) {
    const ep::LocalBuffer& local = kernel.locals[l];
    for (std::size_t d = 0; d < local.shape.dims.size(); ++d)
      dims.push_back({d, ep::local_ref(l), local.shape.dims[d]});
    for (std::size_t d = 0; d < local.layout.size(); ++d)
      dims.push_back({d, ep::local_ref(l), {local.layout[d].source.value, local.layout[d].dim}});
  }
  return dims;
}

GeometryDim resolve_extent(const SemanticDims& dims, const Extent<KernelRef>& extent) {
  for (const SemanticDim& entry : dims) {
    // Linear scan for the first entry with the same ref and position; the extent's kind is carried
    // over unchanged.
    if (entry.ref == extent.source && entry.position == extent.dim)
      return GeometryDim{entry.shape_dim.input, entry.shape_dim.dim, extent.kind};
  }
  render_defect(fmt::format("execution extent {} of {} carries no input dimension", extent.dim,
                            ep::debug_string(extent.source)));
}

}  // namespace

std::vector<KernelGeometry> launch_geometry_of(const pm::ParallelModule& module) {
  std::vector<KernelGeometry> out;
  for (const pm::HostStep& step : module.host.steps) {
    const auto* launch = std::get_if<pm::Launch>(&step.value);
    if (launch == nullptr) continue;
    // Checked before kernel_dims indexes module.kernels with this number.
    if (launch->kernel >= module.kernels.size())
      render_defect(fmt::format("unknown device kernel {}", launch->kernel));
    // Rebuilt for every launch but always from the kernel's first launch, so repeated launches of
    // one kernel resolve against the same buffers.
    const SemanticDims dims = kernel_dims(module, launch->kernel);
    KernelGeometry g{launch->kernel, {}, {}};
    const pm::DeviceKernel& kernel = module.kernels[launch->kernel];
    for (const ep::ExecutionDim& dim : kernel.execution.group)
      g.grid.push_back(resolve_extent(dims, dim.extent));
    for (const ep::ExecutionDim& dim : kernel.execution.lane)
      g.block.push_back(resolve_extent(dims, dim.extent));
    out.push_back(std::move(g));
  }
  return out;
}

std::size_t apply_kind(std::size_t full, const ExtentKind& kind) {
  struct Visitor {
    std::size_t full;
    std::size_t operator()(const Semantic&) const { return full; }
    std::size_t operator()(const Split& s) const { return s.factor; }
    // Ceiling division by the product of the factors: full 10 with factors {2, 2} gives 10 / 4 + 1
    // = 3. A product of 0 or 1 returns full unchanged, which also avoids dividing by zero.
    std::size_t operator()(const Base& b) const {
      const std::size_t p = product(b.factors);
      if (p <= 1) return full;
      return full / p + (full % p != 0 ? 1 : 0);
    }
  };
  return std::visit(Visitor{full}, kind);
}

std::optional<std::string> check_launch(std::size_t kernel, const std::vector<std::size_t>& grid,
                                        const std::vector<std::size_t>& block) {
  static constexpr const char* kAxis[] = {"x", "y", "z"};
  for (const auto* dims : {&grid, &block}) {
    for (std::size_t v : *dims) {
      // Any zero-sized grid or block dimension reports the empty-tensor message before the other
      // limits are checked.
      if (v == 0) return std::string(kEmptyTensors);
    }
  }
  std::size_t threads = 1;
  // The running product saturates at 1025 so it cannot overflow: block {32, 64} gives 2048, held
  // at 1025, which exceeds the limit.
  for (std::size_t v : block) threads = v > 1024 ? 1025 : std::min<std::size_t>(threads * v, 1025);
  if (threads > 1024) {
    // The exact count, saturated rather than wrapped, for the message.
    std::size_t exact = 1;
    for (std::size_t v : block) {
      // Saturates at the size_t maximum instead of wrapping when the next factor would overflow.
      exact = v != 0 && exact > std::numeric_limits<std::size_t>::max() / v
                  ? std::numeric_limits<std::size_t>::max()
                  : exact * v;
    }
    return fmt::format(
        "kernel {} needs {} threads per block (at most 1024): split the axis, for example `i:256`",
        kernel, exact);
  }
  // The z limit applies only when the block has a third dimension.
  if (block.size() > 2 && block[2] > 64) {
    return fmt::format(
        "kernel {} needs {} threads in block dimension z (at most 64): split the axis, for "
        "example `i:64`",
        kernel, block[2]);
  }
  // Only the first three grid dimensions are checked; x allows 2^31 - 1 blocks, y and z allow
  // 65535.
  for (std::size_t j = 0; j < grid.size() && j < 3; ++j) {
    const std::size_t limit = j == 0 ? std::size_t{2147483647} : std::size_t{65535};
    if (grid[j] > limit) {
      return fmt::format("kernel {} needs {} blocks in grid dimension {} (at most {})", kernel,
                         grid[j], kAxis[j], limit);
    }
  }
  return std::nullopt;
}

}  // namespace compiler::backends::cuda
