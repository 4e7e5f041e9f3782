// Working state of the stage-to-kernel lowering, shared by the driver, the
// kernel emitter and the online reduction corrections (corrections.h).
// Internal to the pass: nothing outside this folder includes it.
//
// A kernel is emitted from its root stage downwards. Each stage gets one loop
// per Local axis; its Consumer axes are loops of the stage it is fused into.
// Actions a stage cannot place in its own loop nest (an Init or fused
// producer sited at a consumer axis) are hoisted to the consumer with a
// placement before or after that consumer's loop.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "ir/graph.h"
#include "ir/kernel_program.h"
#include "ir/stage.h"
#include "lower/helpers.h"
#include "lower/stage_to_kernel_program/corrections.h"
#include "outcome.h"
#include "visit.h"

namespace compiler::lower::stage_to_kernel_program {

using ir::common::ExtentKind;
using ir::common::Index;
using ir::common::Op;
using ir::graph::Source;
using ir::kernel_program::BufferId;
using ir::stage::AxisId;
using ir::stage::Stage;

using KAction = ir::kernel_program::Action<BufferId>;
using KAccess = ir::kernel_program::Access<BufferId>;
using KExpr = ir::kernel_program::ScalarExpr<BufferId>;
using KExtent = ir::common::Extent<BufferId>;

// How stage axis `a` (`axis`) is referred to where the loop iterating it is
// looked up: by itself, by the consumer axis it stands for, or by the axis
// that absorbed it.
inline ir::stage::AxisRef iterating_ref(const ir::stage::Axis& axis, AxisId a) {
  return std::visit(
      overloaded{
          [&](const ir::stage::Local&) -> ir::stage::AxisRef { return ir::stage::LocalRef{a}; },
          [](const ir::stage::Consumer& c) -> ir::stage::AxisRef {
            return ir::stage::ConsumerRef{c.axis};
          },
          [](const ir::stage::Pruned& p) -> ir::stage::AxisRef {
            return ir::stage::LocalRef{p.by};
          },
      },
      axis);
}

// The axes a storage dimension is addressed by: one, or every level of a
// semantic index.
inline std::vector<ir::stage::AxisRef> layout_dim_refs(const ir::stage::LayoutDim& dim) {
  return std::visit(
      overloaded{
          [](const ir::stage::SingleDim& d) { return std::vector<ir::stage::AxisRef>{d.axis}; },
          [](const ir::stage::SemanticDim& d) { return d.axes; },
      },
      dim);
}

// The loop that iterates one axis of a stage.
struct AxisLoop {
  ExtentKind kind;
  std::size_t loop_id = 0;
  Index index = 0;
};
using AxisMap = std::map<AxisId, AxisLoop>;

// One loop of a stage's own loop nest.
struct LoopInfo {
  AxisId axis = 0;
  ExtentKind kind;
  std::size_t loop_id = 0;
  Index index = 0;
};

// The depth of the loop over stage axis `axis` in a stage's loop nest.
inline std::optional<std::size_t> loop_depth_of_axis(const std::vector<LoopInfo>& loops,
                                                     AxisId axis) {
  for (std::size_t p = 0; p < loops.size(); ++p) {
    if (loops[p].axis == axis) return p;
  }
  return std::nullopt;
}

// The depth of the loop numbered `loop_id` in a stage's loop nest, if the
// stage owns it.
inline std::optional<std::size_t> loop_depth_of_id(const std::vector<LoopInfo>& loops,
                                                   std::size_t loop_id) {
  for (std::size_t p = 0; p < loops.size(); ++p) {
    if (loops[p].loop_id == loop_id) return p;
  }
  return std::nullopt;
}

// Where hoisted actions go in the consumer: just before its loop over
// consumer axis `axis`, or at the top of that loop's body.
struct Before {
  AxisId axis = 0;
  bool operator==(const Before&) const = default;
};
struct After {
  AxisId axis = 0;
  bool operator==(const After&) const = default;
};
using Placement = std::variant<Before, After>;

// A depth in the current stage's loop nest, or a placement in its consumer.
using Destination = std::variant<std::size_t, Placement>;

struct HoistedBlock {
  Placement placement;
  std::vector<KAction> actions;
  // Loops the block may be placed outside of; empty: any. An init lists the
  // consumer loops of its stage's own reduced axes.
  std::optional<std::vector<std::size_t>> passable{};
  // With `passable`: where the actions of the block's stage were placed,
  // once they left the stage that first placed them. Unset: where the
  // consumer places the producer this block came from.
  std::optional<Placement> anchor{};
  bool operator==(const HoistedBlock&) const = default;
};

struct HoistedCorrections {
  Placement placement;
  std::vector<OnlineCorrection> corrections;
  bool operator==(const HoistedCorrections&) const = default;
};

struct EmittedStage {
  std::vector<KAction> actions;
  std::vector<HoistedBlock> hoisted;
  std::vector<HoistedCorrections> hoisted_corrections;
  std::vector<OnlineCorrection> corrections;
};

struct EmittedStageKey {
  Stage stage;
  std::vector<Source> sources;              // stage-node sources replaced by representatives
  std::vector<std::size_t> consumer_loops;  // the loops its consumer axes resolve to
  std::vector<HoistedBlock> hoisted;
  std::vector<HoistedCorrections> hoisted_corrections;
  std::vector<OnlineCorrection> corrections;
  std::size_t stage_index = 0;
};

// Program-level state of one lowering.
struct Builder {
  const ir::stage::StageProgram& program;
  std::vector<ir::kernel_program::Buffer> buffers;
  std::vector<BufferId> input_buffers;
  std::vector<BufferId> stage_buffers;
  std::vector<std::optional<Source>> sources;  // one per buffer
  std::vector<ir::graph::Node<ir::kernel_program::Kernel>> kernels;
  // The number of the source expression each stage was built from, when
  // the caller knows them (empty otherwise): messages about a program the
  // user wrote name expressions, not stages.
  std::vector<std::size_t> stage_exprs;

  explicit Builder(const ir::stage::StageProgram& p) : program(p) {}

  // The expression number of stage `i`, when known.
  std::optional<std::size_t> expr_of_stage(std::size_t i) const;
  // The expression number of the stage whose buffer is `buffer`, when known.
  std::optional<std::size_t> expr_of_buffer(BufferId buffer) const;

  Outcome<BufferId> source_buffer(const Source& source) const;
  Outcome<std::pair<ExtentKind, Index>> stage_axis(const Stage& stage,
                                                   const ir::stage::AxisRef& ref) const;
};

// Free helpers.
Outcome<AxisLoop> resolve_stage_axis(const AxisMap& axes, const AxisMap& consumer_axes,
                                     const ir::stage::AxisRef& ref);
Outcome<std::vector<ir::stage::AxisRef>> stage_axis_refs_for_index(const Stage& stage, Index x);
// The state of one kernel under construction.
class KernelBuilder {
 public:
  KernelBuilder(Builder& builder, std::size_t root) : builder_(builder), root_(root) {}

  Outcome<EmittedStage> emit_stage(std::size_t i, const AxisMap& consumer_axes);

  const std::vector<BufferId>& written() const { return written_; }
  const std::vector<BufferId>& touched() const { return touched_; }
  // The stage that stands for `i` after merging of identical fused stages.
  std::size_t representative(std::size_t i) const;

 private:
  using DepthLists = std::vector<std::vector<KAction>>;

  // Per-stage context shared by the correction helpers.
  struct StageContext {
    const Stage& stage;
    std::size_t index;
    BufferId buffer;
    const AxisMap& axes;
    const AxisMap& consumer_axes;
    const std::vector<LoopInfo>& loops;
    DepthLists& depths;
    std::vector<OnlineCorrection>& corrections;
    // Corrections that entered the stage, with the operand they came through.
    std::vector<std::pair<std::size_t, OnlineCorrection>> received{};
    // What the stage hands its consumer to place.
    std::vector<HoistedBlock> hoisted{};
    std::vector<HoistedCorrections> hoisted_corrections{};
  };

  // A stage's own loop nest and where each of its axes is iterated.
  struct StageLoops {
    AxisMap axes;
    std::vector<LoopInfo> loops;
  };

  // The steps of emit_stage, in order.
  Outcome<StageLoops> open_loops(const Stage& s, const AxisMap& consumer_axes);
  Outcome<std::optional<EmittedStage>> merge_identical(std::size_t i, const EmittedStageKey& key);
  Outcome<void> place_init(StageContext& ctx);
  void hoist_init(StageContext& ctx, const Placement& placement, KAccess write);
  Outcome<void> place_init_at_depth(StageContext& ctx, std::size_t d, KAccess write);
  Outcome<void> place_snapshot(StageContext& ctx, const OnlineCorrection& pending);
  Outcome<void> place_operand(StageContext& ctx, std::size_t j);
  Outcome<void> place_fused_operand(StageContext& ctx, std::size_t j, std::size_t p,
                                    const ir::stage::Site& site);
  Outcome<void> place_hoisted_block(StageContext& ctx, const ir::stage::Site& site,
                                    HoistedBlock& block);
  Outcome<void> place_hoisted_corrections(StageContext& ctx, const Stage& producer, std::size_t j,
                                          const HoistedCorrections& h);
  Outcome<void> place_producer_actions(StageContext& ctx, const Stage& producer, std::size_t j,
                                       EmittedStage& emitted, const ir::stage::Site& site);
  Outcome<void> hoist_producer_actions(StageContext& ctx, std::size_t j, EmittedStage& emitted,
                                       const Placement& placement,
                                       const std::vector<OnlineCorrection>& list);
  Outcome<void> check_corrected_operands(const StageContext& ctx) const;
  // propagate_online_corrections for `ctx`'s stage; a correction that
  // cannot pass its operator is reported in the source's terms when the
  // expressions are known.
  Outcome<std::vector<OnlineCorrection>> propagate_corrections(
      const StageContext& ctx, std::size_t position,
      const std::vector<OnlineCorrection>& list) const;
  Outcome<std::vector<KAction>> emit_compute(StageContext& ctx);

  const Stage& stage(std::size_t i) const;
  const std::vector<Source>& stage_sources(std::size_t i) const;
  Outcome<BufferId> buffer_of(const Source& source) const;

  Outcome<ir::kernel_program::Block<BufferId>> build_loop_block(std::size_t i,
                                                                const std::vector<LoopInfo>& loops,
                                                                const DepthLists& depths,
                                                                const KAction& innermost,
                                                                std::size_t depth);
  Outcome<KExtent> lower_loop_extent(std::size_t i, const LoopInfo& loop);
  Outcome<ir::kernel_program::Iter> lower_iter(const ir::stage::LayoutDim& dim, const AxisMap& axes,
                                               const AxisMap& consumer_axes) const;
  Outcome<KAccess> lower_access(BufferId buffer, const std::vector<ir::stage::LayoutDim>& dims,
                                const AxisMap& axes, const AxisMap& consumer_axes);
  Outcome<KAccess> lower_read(const Source& source, const ir::stage::Input& input,
                              const Stage& stage, const AxisMap& axes,
                              const AxisMap& consumer_axes);
  Outcome<KAccess> lower_semantic_shape_access(BufferId buffer, const std::vector<Index>& pattern,
                                               const Stage& stage, const AxisMap& axes,
                                               const AxisMap& consumer_axes);
  Outcome<std::size_t> layout_depth(const std::vector<ir::stage::LayoutDim>& dims,
                                    const std::vector<LoopInfo>& loops) const;
  void record_write(BufferId buffer);
  void touch(BufferId buffer);
  Outcome<Destination> hoist_placement(const Stage& stage, const std::vector<LoopInfo>& loops,
                                       std::size_t side, AxisId axis) const;
  // The same for a placement made by a producer: Before is side 0, After 1.
  Outcome<Destination> hoist_placement(const Stage& stage, const std::vector<LoopInfo>& loops,
                                       const Placement& placement) const;
  Outcome<Destination> site_destination(const Stage& stage, const std::vector<LoopInfo>& loops,
                                        const ir::stage::Site& site) const;
  EmittedStageKey stage_key(std::size_t i) const;
  bool guarded(const Stage& stage, const LoopInfo& loop) const;
  Outcome<std::vector<KAction>> identity_fill_block(std::size_t i, BufferId buffer, AxisMap axes,
                                                    const AxisMap& consumer_axes,
                                                    const std::vector<LoopInfo>& fill_loops,
                                                    std::size_t k);

  // Online corrections.
  Outcome<std::optional<OnlineCorrection>> detect_online_correction(std::size_t i,
                                                                    const AxisMap& axes);
  Outcome<void> handle_online_corrections_at_stage(StageContext& ctx, std::size_t position,
                                                   const std::vector<OnlineCorrection>& list);
  Outcome<void> apply_online_corrections_at_stage(StageContext& ctx,
                                                  const std::vector<OnlineCorrection>& list);
  Outcome<std::size_t> rescale_depth(const StageContext& ctx,
                                     const std::vector<OnlineCorrection>& list) const;
  Outcome<std::vector<LoopInfo>> rescale_loops(const StageContext& ctx,
                                               const std::vector<OnlineCorrection>& list,
                                               std::size_t depth) const;
  static void hand_on_corrections(StageContext& ctx, const std::vector<OnlineCorrection>& list);
  Outcome<std::vector<KAction>> online_correction_scale_block(
      StageContext& ctx, AxisMap axes, const std::vector<LoopInfo>& scale_loops,
      const std::vector<OnlineCorrection>& corrections, std::size_t k);
  Outcome<KAction> scale_action(const StageContext& ctx, const KAccess& write,
                                const OnlineCorrection& correction, const AxisMap& axes);
  // The element of a running value's buffer (`dims` of `correction`) that
  // `stage` addresses under `axes`.
  Outcome<KAccess> correction_access(BufferId buffer, const OnlineCorrection& correction,
                                     const Stage& stage, const AxisMap& axes,
                                     const AxisMap& consumer_axes);
  Outcome<ir::stage::Layout> semantic_layout(const Stage& stage,
                                             const std::vector<Index>& pattern) const;

  Builder& builder_;
  std::size_t root_;
  std::size_t next_loop_id_ = 0;
  std::vector<BufferId> written_;
  std::vector<BufferId> touched_;
  std::vector<EmittedStageKey> emitted_;
  std::map<std::size_t, std::size_t> merged_;
  std::set<std::tuple<std::size_t, BufferId, BufferId, CorrectionKind>> applied_;
};

}  // namespace compiler::lower::stage_to_kernel_program
