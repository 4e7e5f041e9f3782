// What the tests of the stage-to-kernel lowering reach beyond its one public
// function: the online correction state machine, driven stage by stage. Not
// for use by other passes; it exposes the correction records, not the
// builder that places them.
#pragma once

#include "lower/stage_to_kernel_program/corrections.h"

namespace compiler::lower::stage_to_kernel_program::testing {

using stage_to_kernel_program::can_apply_online_corrections;
using stage_to_kernel_program::CorrectionKind;
using stage_to_kernel_program::CorrectionState;
using stage_to_kernel_program::dedup_online_corrections;
using stage_to_kernel_program::OnlineCorrection;
using stage_to_kernel_program::propagate_online_correction;
using stage_to_kernel_program::propagate_online_corrections;

}  // namespace compiler::lower::stage_to_kernel_program::testing
