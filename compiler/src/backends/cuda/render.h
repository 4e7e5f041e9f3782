// The CUDA renderer: prints a validated parallel module as one CUDA
// translation unit. The unit defines the four entry points with C linkage:
// `count`, `ranks` and `shapes` run on the host and only copy numbers;
// `exec` runs on the host and drives the GPU: it wraps the caller's tensors
// in device views, allocates and frees global intermediates in device
// memory, and launches one `__global__` kernel per device kernel with a grid
// from the kernel's group dimensions and a block from its lane dimensions,
// each launch followed by a full device synchronisation.
//
// Kernel bodies come from the kernel lowering the C back end uses
// (lower/kernel_body.h), with one thread per execution coordinate, and are
// printed by backends/cuda/kernel.h; so operators mean what they mean in the
// C text. Launch geometry and limits are in backends/cuda/launch.h.
//
// A module that breaks a rule only a compiler defect can break (a kernel the
// shared lowering cannot lower, a launch of a kernel that does not exist, a
// write to an input) stops the process with a message (render_defect).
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

#include "backends/cuda/launch.h"
#include "ir/common.h"
#include "ir/parallel_module.h"
#include "outcome.h"

namespace compiler::backends::cuda {

// The renderer's failure: one message, shown as it is.
struct RenderError {
  std::string message;
  bool operator==(const RenderError&) const = default;
};

// Prints `module`, which must validate (the pipeline validates it).
Outcome<std::string, RenderError> render(const ir::parallel_module::ParallelModule& module);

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

// launch_geometry_of `module`, which must validate (the pipeline validates
// it).
Outcome<std::vector<KernelGeometry>, RenderError> launch_geometry(
    const ir::parallel_module::ParallelModule& module);

// Stops the process: the module broke a rule of the renderer that only a
// defect of the compiler can break (the validator's rules hold on entry).
[[noreturn]] void render_defect(std::string_view message);

}  // namespace compiler::backends::cuda
