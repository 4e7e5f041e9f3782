// The CUDA renderer: prints a validated parallel module as one CUDA
// translation unit. The unit defines the four entry points with C linkage:
// `count`, `ranks` and `shapes` run on the host and only copy numbers;
// `exec` runs on the host and drives the GPU: it wraps the caller's tensors
// in device views, allocates and frees global intermediates in device
// memory, and launches one `__global__` kernel per device kernel with a grid
// from the kernel's group dimensions and a block from its lane dimensions,
// each launch followed by a full device synchronisation.
//
// Inside a kernel every thread computes the elements of its own execution
// coordinates; reductions are loops inside one thread, local buffers are
// per-thread arrays of a size fixed at compile time. Operators mean what
// they mean in the C text: comparisons with one operand compare it with
// zero (`x > 0.0f`), exclusive or is logical, and a rescale multiplies by
// its whole factor.
//
// The text is fixed character for character: two runs over the same module
// give the same text.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/common.h"
#include "ir/parallel_module.h"

namespace compiler::backends::cuda {

// The renderer's failure: one message, shown as it is.
struct RenderError {
  std::string message;
  bool operator==(const RenderError&) const = default;
};

template <class T>
using RenderResult = std::expected<T, RenderError>;

// Prints `module`, which must validate (the pipeline validates it).
RenderResult<std::string> render(const ir::parallel_module::ParallelModule& module);

// Up to three extent texts of one launch dimension set.
struct LaunchDims {
  std::vector<std::string> dims;
  // "(x, y, z)", each missing entry written "1".
  std::string dim3() const;
};

// Every line of every element prefixed with two spaces, joined with "\n".
std::string indent_lines(const std::vector<std::string>& lines);

// "const size_t name[] = { a, b };", or "const size_t* name = NULL;" without
// elements.
std::string render_array_decl(std::string_view name, const std::vector<std::string>& elements);

// `text` transformed by `kind`: itself (Semantic), the split factor (Split),
// or the ceiling division "((text + P - 1) / P)" by the product P of the
// Base factors (the text itself when P is 1).
std::string extent_expr(std::string text, const ir::common::ExtentKind& kind);

// The C expression of `op` over already rendered operand texts.
RenderResult<std::string> render_op(ir::common::Op op, const std::vector<std::string>& operands);

// ------------------------------------------------------- launch geometry

// One launch dimension as a function of the program inputs: the extent of
// dimension `dim` of input `input` transformed by `kind`.
struct GeometryDim {
  std::size_t input = 0;
  std::size_t dim = 0;
  ir::common::ExtentKind kind;
  bool operator==(const GeometryDim&) const = default;
};

// The grid (group dimensions) and block (lane dimensions) of one launch, in
// x, y, z order.
struct KernelGeometry {
  std::size_t kernel = 0;
  std::vector<GeometryDim> grid;
  std::vector<GeometryDim> block;
  bool operator==(const KernelGeometry&) const = default;
};

// The launch geometry of every launch of `module` (which must validate), in
// launch order, with
// the extents the generated host code computes for them.
RenderResult<std::vector<KernelGeometry>> launch_geometry(
    const ir::parallel_module::ParallelModule& module);

// The value of one launch dimension for inputs whose shapes are given by
// `input_dim(input, dim)`.
template <class InputDim>
std::size_t geometry_value(const GeometryDim& dim, InputDim input_dim);

// Checks the launches of `geometry` for inputs with the given extents
// (`input_dim(input, dim)`): every grid and block dimension at least 1, at
// most 1024 threads per block (64 in z), grid y and z at most 65535 and x
// at most 2^31 - 1. Returns the message of the first violation.
template <class InputDim>
std::optional<std::string> check_launches(const std::vector<KernelGeometry>& geometry,
                                          InputDim input_dim);

// One dimension's value from the extent `full` of its input dimension.
std::size_t apply_kind(std::size_t full, const ir::common::ExtentKind& kind);

// The message for a launch with an empty grid or block dimension, which the
// library also gives for any GPU input with an extent of 0.
inline constexpr std::string_view kEmptyTensors = "empty tensors are not supported on the GPU";

// The message for a launch with `grid` and `block` sizes of kernel `kernel`,
// if it cannot run.
std::optional<std::string> check_launch(std::size_t kernel, const std::vector<std::size_t>& grid,
                                        const std::vector<std::size_t>& block);

template <class InputDim>
std::size_t geometry_value(const GeometryDim& dim, InputDim input_dim) {
  return apply_kind(input_dim(dim.input, dim.dim), dim.kind);
}

template <class InputDim>
std::optional<std::string> check_launches(const std::vector<KernelGeometry>& geometry,
                                          InputDim input_dim) {
  for (const KernelGeometry& launch : geometry) {
    std::vector<std::size_t> grid;
    std::vector<std::size_t> block;
    for (const GeometryDim& d : launch.grid) grid.push_back(geometry_value(d, input_dim));
    for (const GeometryDim& d : launch.block) block.push_back(geometry_value(d, input_dim));
    if (auto message = check_launch(launch.kernel, grid, block)) return message;
  }
  return std::nullopt;
}

}  // namespace compiler::backends::cuda
