// Launch geometry and launch limits of the CUDA path: the grid and block of
// every launch as functions of the program inputs, which the generated host
// code computes and the library checks against the device's limits before
// running a program.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ir/common.h"
#include "ir/parallel_module.h"

namespace compiler::backends::cuda {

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

// The launch geometry of every launch of a valid `module`, in launch order,
// with the extents the generated host code computes for them.
std::vector<KernelGeometry> launch_geometry_of(const ir::parallel_module::ParallelModule& module);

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
