// Internals shared by the exported functions: the per-thread error slot and
// the heap objects behind the opaque handles of the C interface.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/call_contract.h"
#include "analysis/intermediate_memory.h"
#include "backends/cuda/render.h"
#include "backends/program.h"
#include "ir/component.h"
#include "quarn.h"

struct QComponent {
  compiler::ir::component::Component value;
};

struct QProgram {
  q_core::backends::Program value;
  // What every call must satisfy; checked before any entry point runs.
  compiler::analysis::call_contract::CallContract contract;
  // What its global intermediates take for given inputs; checked against
  // what the process can have before any run.
  compiler::analysis::intermediate_memory::IntermediateMemory memory;
  // Cuda programs: the launch geometry of each kernel, checked before a run.
  std::vector<compiler::backends::cuda::KernelGeometry> launches;
  // Cuda programs: whether their CUDA runtime found a device.
  bool device = true;
};

namespace q_core::lib {

// Stores `text` (with every NUL character removed) as the calling thread's
// most recent failure, replacing what was there.
void set_error(std::string_view text);
void set_error(std::string&& text);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);
// The offset of the first byte that does not start a well-formed sequence,
// or nothing for well-formed UTF-8.
std::optional<std::size_t> invalid_utf8_offset(std::string_view text);

}  // namespace q_core::lib
