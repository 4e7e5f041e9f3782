// The host-side header both the execution plan and the parallel module
// carry: the output count, ranks and shapes, and the global buffers whose
// shapes and layouts follow from the program inputs. Both validators check
// it with these functions, so the two give the same messages.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ir/exec_plan.h"
#include "outcome.h"

namespace compiler::check {

// Dimension `dim` of program input `input` exists.
inline Outcome<void> check_input_dim(const ir::exec_plan::Buffers& buffers, std::size_t input,
                                     std::size_t dim) {
  if (input >= buffers.inputs.size())
    return std::unexpected(fmt::format("references nonexistent input {}", input));
  if (dim >= buffers.inputs[input].shape.dims.size())
    return std::unexpected(fmt::format("references nonexistent dim {} of input {}", dim, input));
  return {};
}

// Shape, then layout, of a global or local buffer against the program
// inputs; `what` is its name in the message ("input 0", "local 2").
template <class B>
Outcome<void> check_buffer_dims(const ir::exec_plan::Buffers& buffers, const B& buffer,
                                const std::string& what) {
  for (const ir::exec_plan::ShapeDim& dim : buffer.shape.dims) {
    if (auto r = check_input_dim(buffers, dim.input, dim.dim); !r)
      return std::unexpected(fmt::format("{} shape {}", what, r.error()));
  }
  for (const ir::exec_plan::Extent<ir::exec_plan::Input>& dim : buffer.layout) {
    if (auto r = check_input_dim(buffers, dim.source.value, dim.dim); !r)
      return std::unexpected(fmt::format("{} layout {}", what, r.error()));
  }
  return {};
}

// `count` equals the lengths of `ranks`, `shapes` and the output buffers,
// each rank is its shape's, every global buffer's dims exist, and each
// output's public shape is its buffer's.
inline Outcome<void> check_global_buffers(std::size_t count, const std::vector<std::size_t>& ranks,
                                          const std::vector<ir::exec_plan::Shape>& shapes,
                                          const ir::exec_plan::Buffers& buffers) {
  if (count != ranks.size())
    return std::unexpected(
        fmt::format("count is {} but ranks has {} entries", count, ranks.size()));
  if (count != shapes.size())
    return std::unexpected(
        fmt::format("count is {} but shapes has {} entries", count, shapes.size()));
  if (count != buffers.outputs.size())
    return std::unexpected(
        fmt::format("count is {} but outputs has {} entries", count, buffers.outputs.size()));
  for (std::size_t i = 0; i < count; ++i) {
    if (ranks[i] != shapes[i].dims.size())
      return std::unexpected(fmt::format("output {} rank is {} but shape has {} dims", i, ranks[i],
                                         shapes[i].dims.size()));
  }
  for (std::size_t b = 0; b < buffers.inputs.size(); ++b) {
    if (auto r = check_buffer_dims(buffers, buffers.inputs[b], fmt::format("input {}", b)); !r)
      return r;
  }
  for (std::size_t b = 0; b < buffers.intermediates.size(); ++b) {
    if (auto r =
            check_buffer_dims(buffers, buffers.intermediates[b], fmt::format("intermediate {}", b));
        !r)
      return r;
  }
  for (std::size_t b = 0; b < buffers.outputs.size(); ++b) {
    if (auto r = check_buffer_dims(buffers, buffers.outputs[b], fmt::format("output {}", b)); !r)
      return r;
    if (shapes[b] != buffers.outputs[b].shape)
      return std::unexpected(fmt::format("output {} public shape differs from buffer shape", b));
  }
  return {};
}

}  // namespace compiler::check
