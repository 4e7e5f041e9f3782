// The run-time half of the call contract: before any generated entry point
// runs, the inputs of a call (and, for q_exec_into, the caller's outputs)
// are checked against what the program reads and writes, so that a call
// that does not fit gets a message instead of an out-of-bounds access.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "analysis/call_contract.h"
#include "backends/program.h"

namespace q_core::call_check {

using compiler::analysis::call_contract::CallContract;

// Checks, in order, stopping at the first failure:
//   1. at least as many inputs as the program has ("expected 2 inputs, got
//      1"); extra inputs are ignored;
//   2. for each program input in order: its rank ("input 1 has rank 1,
//      expected 2"), a shape pointer when the rank is not 0 ("input 1 has
//      null shape"), and, when `check_data`, a data pointer when it has
//      elements ("input 1 has null data");
//   3. each equality of the contract, in its order ("input 1 dimension 0 is
//      2 but must equal input 0 dimension 1 (4)").
// `inputs` may be null only when `input_count` is 0.
std::expected<void, std::string> check_inputs(const CallContract& contract,
                                              const backends::Tensor* inputs,
                                              std::size_t input_count, bool check_data);

// Checks each of the program's outputs, in order, against the caller's
// tensor: a shape pointer when the rank is not 0 ("output 0 has null
// shape"), the rank and extents the program writes for these inputs
// ("output 0 has shape [3, 5], expected [3, 4]"), and a data pointer when it
// has elements ("output 0 has null data"). The inputs must have passed
// check_inputs; `outputs` holds the program's output count of tensors.
std::expected<void, std::string> check_outputs(const backends::Program& program,
                                               const backends::Tensor* inputs,
                                               const backends::TensorMut* outputs);

}  // namespace q_core::call_check
