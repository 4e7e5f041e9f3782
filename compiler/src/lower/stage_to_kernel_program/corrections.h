// Online reduction corrections of the stage-to-kernel lowering: the record
// that travels from a running value to the accumulator that rescales by it,
// and the state machine that carries it through the stages in between.
//
// A fused reduction whose reduced axis is a loop of its consumer is read
// before it is complete. For a running sum or maximum this is made exact by
// online rescaling: the running value is snapshotted before each update and a
// correction record travels through the consumers that use it to the first
// sum accumulator that can take it, which rescales its partial result by
// old / new (a sum used as a divisor) or e^(old - new) (a maximum that was
// subtracted and exponentiated) before adding the next contribution.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "ir/common.h"
#include "ir/kernel_program.h"
#include "ir/stage.h"
#include "outcome.h"

namespace compiler::lower::stage_to_kernel_program {

using ir::common::ExtentKind;
using ir::common::Index;
using ir::kernel_program::BufferId;
using ir::stage::Stage;

// Division: a running sum that its users divide by. Max: a running maximum
// that its users subtract and exponentiate.
enum class CorrectionKind { Division, Max };
// Fresh: just made; Shifted: a maximum that has been subtracted; Ready: the
// value carrying the correction may reach an accumulator.
enum class CorrectionState { Fresh, Shifted, Ready };

// One storage dimension of a running value's buffer: the pattern index it
// covers, and the split level it stores (absent: the whole index).
struct CorrectionDim {
  Index index = 0;
  std::optional<ExtentKind> level;
  bool operator==(const CorrectionDim&) const = default;
};

// One pending correction. `pattern` is the fused reduction's output pattern
// and `dims` describes the storage dimensions of its buffer (which may leave
// out indexes fixed by enclosing consumer loops); both are expressed in the
// index numbering of the stage that currently holds the record and are
// renumbered at each hand-over to a consumer. `loops` are the consumer loops
// over its fused reduction axes. `old_value` is the snapshot buffer (before
// the update), `new_value` the reduction's own buffer.
struct OnlineCorrection {
  std::vector<Index> pattern;
  std::vector<CorrectionDim> dims;
  std::vector<std::size_t> loops;
  BufferId old_value;
  BufferId new_value;
  CorrectionKind kind = CorrectionKind::Division;
  CorrectionState state = CorrectionState::Fresh;
  bool operator==(const OnlineCorrection&) const = default;
};

// "maximum" or "sum": what a correction of `kind` follows.
std::string_view running_noun(CorrectionKind kind);

// Same correction: equal kind, old and new buffers.
bool same_correction(const OnlineCorrection& a, const OnlineCorrection& b);

// The list without repeated corrections (same_correction), first kept.
std::vector<OnlineCorrection> dedup_online_corrections(const std::vector<OnlineCorrection>& list);
// The correction after stage `stage` used it through operand `position`.
Outcome<OnlineCorrection> propagate_online_correction(const Stage& stage, std::size_t position,
                                                      const OnlineCorrection& correction);
Outcome<std::vector<OnlineCorrection>> propagate_online_corrections(
    const Stage& stage, std::size_t position, const std::vector<OnlineCorrection>& list);
bool can_apply_online_corrections(const Stage& stage, const std::vector<OnlineCorrection>& list);
// Renumbers the patterns of corrections handed from `producer` to `consumer`
// through consumer operand `position`: producer output index d becomes the
// operand's index d.
Outcome<std::vector<OnlineCorrection>> renumber_corrections(const Stage& producer,
                                                            const Stage& consumer,
                                                            std::size_t position,
                                                            std::vector<OnlineCorrection> list);

}  // namespace compiler::lower::stage_to_kernel_program
