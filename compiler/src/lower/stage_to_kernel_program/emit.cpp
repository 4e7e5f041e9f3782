// Kernel emission: turns a root stage and every stage fused into it through
// compute sites into one kernel body. Each stage owns one list of actions per
// depth of its loop nest (depth 0 before all its loops, depth d at the top of
// the body of its d-th loop); Inits, snapshots, fused producers and rescaling
// blocks are placed into these lists, and the stage's own Compute goes into
// the innermost body. Whatever belongs to a loop the stage does not own is
// hoisted to its consumer.
#include <fmt/format.h>
#include <algorithm>
#include <utility>

#include "lower/stage_to_kernel_program/builder.h"
#include "outcome.h"

namespace compiler::lower::stage_to_kernel_program {

namespace ks = ir::kernel_program;
namespace st = ir::stage;

Outcome<AxisLoop> resolve_stage_axis(const AxisMap& axes, const AxisMap& consumer_axes,
                                     const st::AxisRef& ref) {
  return std::visit(
      overloaded{
          [&](const st::LocalRef& local) -> Outcome<AxisLoop> {
            auto it = axes.find(local.axis);
            if (it == axes.end()) return fail(fmt::format("axis {} is not available", local.axis));
            return it->second;
          },
          [&](const st::ConsumerRef& consumer) -> Outcome<AxisLoop> {
            auto it = consumer_axes.find(consumer.axis);
            if (it == consumer_axes.end())
              return fail(fmt::format("consumer axis {} is not available", consumer.axis));
            return it->second;
          },
      },
      ref);
}

Outcome<std::vector<st::AxisRef>> stage_axis_refs_for_index(const Stage& stage, Index x) {
  struct Entry {
    st::AxisRef ref;
    std::size_t rank;  // level_rank of the axis's extent
  };
  std::vector<Entry> entries;
  for (AxisId a = 0; a < stage.axes.size(); ++a) {
    const st::Axis& axis = stage.axes[a];
    if (st::axis_index(axis) != x) continue;
    entries.push_back({iterating_ref(axis, a), level_rank(st::axis_extent(axis))});
  }
  if (entries.empty()) return fail(fmt::format("stage has no axes for correction index {}", x));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.rank < b.rank; });
  std::vector<st::AxisRef> refs;
  for (const Entry& e : entries) refs.push_back(e.ref);
  return refs;
}

const Stage& KernelBuilder::stage(std::size_t i) const {
  return builder_.program.graph.nodes[i].value;
}

const std::vector<Source>& KernelBuilder::stage_sources(std::size_t i) const {
  return builder_.program.graph.nodes[i].inputs;
}

std::size_t KernelBuilder::representative(std::size_t i) const {
  for (;;) {
    auto it = merged_.find(i);
    if (it == merged_.end() || it->second == i) return i;
    i = it->second;
  }
}

Outcome<BufferId> KernelBuilder::buffer_of(const Source& source) const {
  if (const auto* node = std::get_if<ir::graph::NodeSource>(&source))
    return builder_.source_buffer(ir::graph::NodeSource{representative(node->node), node->output});
  return builder_.source_buffer(source);
}

void KernelBuilder::touch(BufferId buffer) {
  if (std::find(touched_.begin(), touched_.end(), buffer) == touched_.end())
    touched_.push_back(buffer);
}

void KernelBuilder::record_write(BufferId buffer) {
  if (std::find(written_.begin(), written_.end(), buffer) == written_.end())
    written_.push_back(buffer);
  touch(buffer);
}

EmittedStageKey KernelBuilder::stage_key(std::size_t i) const {
  EmittedStageKey key{stage(i), stage_sources(i), {}, {}, {}, {}, i};
  for (Source& source : key.sources) {
    if (auto* node = std::get_if<ir::graph::NodeSource>(&source))
      node->node = representative(node->node);
  }
  return key;
}

// A split index is bounds-checked once, on the innermost-nested of its loops
// (the last of its local axes, since loops nest in axis order): only there
// are all of its levels in scope, whatever order the schedule put them in.
bool KernelBuilder::guarded(const Stage& s, const LoopInfo& loop) const {
  if (std::holds_alternative<ir::common::Semantic>(loop.kind)) return false;
  for (AxisId a = loop.axis + 1; a < s.axes.size(); ++a) {
    const auto* local = std::get_if<st::Local>(&s.axes[a]);
    if (local != nullptr && local->index == loop.index) return false;
  }
  return true;
}

Outcome<ks::Block<BufferId>> KernelBuilder::build_loop_block(std::size_t i,
                                                             const std::vector<LoopInfo>& loops,
                                                             const DepthLists& depths,
                                                             const KAction& innermost,
                                                             std::size_t depth) {
  ks::Block<BufferId> block{depths[depth]};
  if (depth == loops.size()) {
    block.actions.push_back(innermost);
    return block;
  }
  const LoopInfo& loop = loops[depth];
  auto body = build_loop_block(i, loops, depths, innermost, depth + 1);
  if (!body) return std::unexpected(body.error());
  auto extent = lower_loop_extent(i, loop);
  if (!extent) return std::unexpected(extent.error());
  const Stage& s = stage(i);
  block.actions.push_back(
      KAction{KAction::Loop{std::move(*body), std::move(*extent), loop.loop_id,
                            contains(s.output.indexes, loop.index), guarded(s, loop)}});
  return block;
}

// Stores the identity of stage i's operator in every element of its output
// that the loops `fill_loops[k..]` reach, in fresh loops of their own.
Outcome<std::vector<KAction>> KernelBuilder::identity_fill_block(
    std::size_t i, BufferId buffer, AxisMap axes, const AxisMap& consumer_axes,
    const std::vector<LoopInfo>& fill_loops, std::size_t k) {
  const Stage& s = stage(i);
  if (k == fill_loops.size()) {
    auto write = lower_access(buffer, s.output.layout.dims, axes, consumer_axes);
    if (!write) return std::unexpected(write.error());
    return std::vector<KAction>{KAction{KAction::Init{std::move(*write), {}, s.op}}};
  }
  const LoopInfo& loop = fill_loops[k];
  const std::size_t id = next_loop_id_++;
  axes[loop.axis] = AxisLoop{loop.kind, id, loop.index};
  auto body = identity_fill_block(i, buffer, axes, consumer_axes, fill_loops, k + 1);
  if (!body) return std::unexpected(body.error());
  auto extent = lower_loop_extent(i, loop);
  if (!extent) return std::unexpected(extent.error());
  return std::vector<KAction>{KAction{KAction::Loop{
      ks::Block<BufferId>{std::move(*body)}, std::move(*extent), id, true, guarded(s, loop)}}};
}

Outcome<KExtent> KernelBuilder::lower_loop_extent(std::size_t i, const LoopInfo& loop) {
  const Stage& s = stage(i);
  const std::vector<Source>& sources = stage_sources(i);
  std::optional<std::pair<BufferId, std::size_t>> found;
  for (std::size_t j = 0; j < s.inputs.size() && !found; ++j) {
    auto dim = position_of(s.inputs[j].indexes, loop.index);
    if (!dim) continue;
    if (j >= sources.size())
      return fail(fmt::format("index {} has no semantic extent source", loop.index));
    auto buffer = buffer_of(sources[j]);
    if (!buffer) return std::unexpected(buffer.error());
    found = {*buffer, *dim};
  }
  if (!found) {
    auto dim = position_of(s.output.indexes, loop.index);
    if (!dim) return fail(fmt::format("index {} has no semantic extent source", loop.index));
    found = {builder_.stage_buffers[i], *dim};
  }
  touch(found->first);
  if (loop.axis >= s.axes.size() || !std::holds_alternative<st::Local>(s.axes[loop.axis]))
    return fail(fmt::format("axis {} is not live", loop.axis));
  return KExtent{found->first, found->second, st::axis_extent(s.axes[loop.axis])};
}

// A storage dimension's coordinate: the loop over its axis, or a semantic
// index rebuilt from the loops over its levels, weighed as the module
// lowering weighs them (level_factors).
Outcome<ks::Iter> KernelBuilder::lower_iter(const st::LayoutDim& dim, const AxisMap& axes,
                                            const AxisMap& consumer_axes) const {
  return std::visit(overloaded{
                        [&](const st::SingleDim& single) -> Outcome<ks::Iter> {
                          auto loop = resolve_stage_axis(axes, consumer_axes, single.axis);
                          if (!loop) return std::unexpected(loop.error());
                          return ks::Iter{ks::Iter::Loop{loop->loop_id}};
                        },
                        [&](const st::SemanticDim& semantic) -> Outcome<ks::Iter> {
                          ks::Iter::Reconstructed rec;
                          std::vector<ExtentKind> levels;
                          for (const st::AxisRef& ref : semantic.axes) {
                            auto loop = resolve_stage_axis(axes, consumer_axes, ref);
                            if (!loop) return std::unexpected(loop.error());
                            rec.loops.push_back(loop->loop_id);
                            levels.push_back(loop->kind);
                          }
                          rec.factors = level_factors(levels);
                          return ks::Iter{std::move(rec)};
                        },
                    },
                    dim);
}

Outcome<KAccess> KernelBuilder::lower_access(BufferId buffer,
                                             const std::vector<st::LayoutDim>& dims,
                                             const AxisMap& axes, const AxisMap& consumer_axes) {
  touch(buffer);
  KAccess access{{}, buffer};
  for (const st::LayoutDim& dim : dims) {
    auto iter = lower_iter(dim, axes, consumer_axes);
    if (!iter) return std::unexpected(iter.error());
    access.indexes.push_back(std::move(*iter));
  }
  return access;
}

Outcome<st::Layout> KernelBuilder::semantic_layout(const Stage& s,
                                                   const std::vector<Index>& pattern) const {
  st::Layout layout;
  for (Index x : pattern) {
    auto refs = stage_axis_refs_for_index(s, x);
    if (!refs) return std::unexpected(refs.error());
    layout.dims.push_back(st::SemanticDim{x, std::move(*refs)});
  }
  return layout;
}

Outcome<KAccess> KernelBuilder::lower_read(const Source& source, const st::Input& input,
                                           const Stage& s, const AxisMap& axes,
                                           const AxisMap& consumer_axes) {
  auto buffer = buffer_of(source);
  if (!buffer) return std::unexpected(buffer.error());
  const auto* node = std::get_if<ir::graph::NodeSource>(&source);
  if (node == nullptr || !input.compute)
    return lower_access(*buffer, input.layout.dims, axes, consumer_axes);
  // A fused producer: address it by the full indexes of the operand when its
  // output is stored semantically. The operand's pattern is the producer's
  // output pattern in this stage's index numbering.
  auto layout = semantic_layout(s, input.indexes);
  if (!layout) return std::unexpected(layout.error());
  const Stage& producer = stage(representative(node->node));
  const bool producer_semantic = std::any_of(
      producer.output.layout.dims.begin(), producer.output.layout.dims.end(),
      [](const st::LayoutDim& d) { return std::holds_alternative<st::SemanticDim>(d); });
  bool resolvable = true;
  for (const st::LayoutDim& dim : layout->dims) {
    for (const st::AxisRef& ref : layout_dim_refs(dim)) {
      if (!resolve_stage_axis(axes, consumer_axes, ref)) resolvable = false;
    }
  }
  if (!producer_semantic || !resolvable)
    return lower_access(*buffer, input.layout.dims, axes, consumer_axes);
  return lower_access(*buffer, layout->dims, axes, consumer_axes);
}

Outcome<KAccess> KernelBuilder::lower_semantic_shape_access(BufferId buffer,
                                                            const std::vector<Index>& pattern,
                                                            const Stage& s, const AxisMap& axes,
                                                            const AxisMap& consumer_axes) {
  auto layout = semantic_layout(s, pattern);
  if (!layout) return std::unexpected(layout.error());
  touch(buffer);
  return lower_access(buffer, layout->dims, axes, consumer_axes);
}

Outcome<std::size_t> KernelBuilder::layout_depth(const std::vector<st::LayoutDim>& dims,
                                                 const std::vector<LoopInfo>& loops) const {
  std::size_t depth = 0;
  auto visit = [&](const st::AxisRef& ref) -> Outcome<void> {
    const auto* local = std::get_if<st::LocalRef>(&ref);
    if (local == nullptr) return {};
    auto p = loop_depth_of_axis(loops, local->axis);
    if (!p) return fail(fmt::format("axis {} is not local", local->axis));
    depth = std::max(depth, *p + 1);
    return {};
  };
  for (const st::LayoutDim& dim : dims) {
    for (const st::AxisRef& ref : layout_dim_refs(dim)) {
      if (auto r = visit(ref); !r) return std::unexpected(r.error());
    }
  }
  return depth;
}

Outcome<Destination> KernelBuilder::hoist_placement(const Stage& s,
                                                    const std::vector<LoopInfo>& loops,
                                                    std::size_t side, AxisId a) const {
  if (a >= s.axes.size()) return fail(fmt::format("site references nonexistent axis {}", a));
  // A pruned axis is placed by the axis that absorbed it.
  const auto* pruned = std::get_if<st::Pruned>(&s.axes[a]);
  const AxisId target = pruned != nullptr ? pruned->by : a;
  if (target >= s.axes.size())
    return fail(fmt::format("site references nonexistent axis {}", target));
  auto own_loop = [&]() -> Outcome<Destination> {
    auto p = loop_depth_of_axis(loops, target);
    if (!p) return fail(fmt::format("site references nonlocal axis {}", a));
    return Destination{*p + side};
  };
  return std::visit(overloaded{
                        [&](const st::Consumer& consumer) -> Outcome<Destination> {
                          if (side == 0) return Destination{Placement{Before{consumer.axis}}};
                          return Destination{Placement{After{consumer.axis}}};
                        },
                        [&](const st::Local&) { return own_loop(); },
                        // Absorbed into an axis that is itself pruned: no loop.
                        [&](const st::Pruned&) { return own_loop(); },
                    },
                    s.axes[target]);
}

Outcome<Destination> KernelBuilder::hoist_placement(const Stage& s,
                                                    const std::vector<LoopInfo>& loops,
                                                    const Placement& placement) const {
  return std::visit(
      overloaded{
          [&](const Before& before) { return hoist_placement(s, loops, 0, before.axis); },
          [&](const After& after) { return hoist_placement(s, loops, 1, after.axis); },
      },
      placement);
}

Outcome<Destination> KernelBuilder::site_destination(const Stage& s,
                                                     const std::vector<LoopInfo>& loops,
                                                     const st::Site& site) const {
  return std::visit(overloaded{
                        [&](const st::At& at) { return hoist_placement(s, loops, 1, at.axis); },
                        // At the root: before the consumer loop the stage's first live axis
                        // stands for, or at the top of its own loop nest.
                        [&](const st::Root&) -> Outcome<Destination> {
                          auto first =
                              std::find_if(s.axes.begin(), s.axes.end(), [](const st::Axis& axis) {
                                return !std::holds_alternative<st::Pruned>(axis);
                              });
                          if (first == s.axes.end()) return Destination{std::size_t{0}};
                          if (const auto* consumer = std::get_if<st::Consumer>(&*first))
                            return Destination{Placement{Before{consumer->axis}}};
                          return Destination{std::size_t{0}};
                        },
                    },
                    site);
}

// The stage's own loops, one per Local axis in axis order, and where every
// axis is iterated: by its own loop or by the consumer loop it stands for.
Outcome<KernelBuilder::StageLoops> KernelBuilder::open_loops(const Stage& s,
                                                             const AxisMap& consumer_axes) {
  StageLoops opened;
  for (AxisId a = 0; a < s.axes.size(); ++a) {
    // Consumer and pruned axes take the consumer loop they stand for.
    auto consumer_loop = [&](AxisId c) -> Outcome<void> {
      auto it = consumer_axes.find(c);
      if (it == consumer_axes.end())
        return fail(fmt::format("consumer axis {} is not available", c));
      opened.axes[a] = it->second;
      return {};
    };
    auto r =
        std::visit(overloaded{
                       [&](const st::Local& local) -> Outcome<void> {
                         const std::size_t id = next_loop_id_++;
                         opened.loops.push_back(LoopInfo{a, local.extent, id, local.index});
                         opened.axes[a] = AxisLoop{local.extent, id, local.index};
                         return {};
                       },
                       [&](const st::Consumer& consumer) { return consumer_loop(consumer.axis); },
                       [&](const st::Pruned& pruned) { return consumer_loop(pruned.by); },
                   },
                   s.axes[a]);
    if (!r) return std::unexpected(r.error());
  }
  return opened;
}

// A stage identical to one already emitted in this kernel, inside the same
// consumer loops, is not emitted again; its consumers read the first one's
// buffer. Inside another consumer's loops the first copy holds what that
// consumer's last iteration left, so the stage is emitted again. Returns
// what the stage hands its consumer when it is merged, nothing otherwise.
Outcome<std::optional<EmittedStage>> KernelBuilder::merge_identical(std::size_t i,
                                                                    const EmittedStageKey& key) {
  const Stage& s = stage(i);
  for (const EmittedStageKey& record : emitted_) {
    if (!(record.stage == s) || record.sources != key.sources ||
        record.consumer_loops != key.consumer_loops)
      continue;
    const bool all_local = std::all_of(s.axes.begin(), s.axes.end(), [](const st::Axis& axis) {
      return std::holds_alternative<st::Local>(axis);
    });
    if (record.stage_index != i && !all_local && !s.output.layout.dims.empty())
      return fail(
          fmt::format("shared non-root compute-at placement for stage {} is not supported", i));
    merged_[i] = record.stage_index;
    EmittedStage result{{}, {}, record.hoisted_corrections, record.corrections};
    for (const HoistedBlock& block : record.hoisted)
      result.hoisted.push_back({block.placement, {}});
    return result;
  }
  return std::nullopt;
}

// Places the stage's Init at its site.
Outcome<void> KernelBuilder::place_init(StageContext& ctx) {
  const Stage& s = ctx.stage;
  auto write = lower_access(ctx.buffer, s.output.layout.dims, ctx.axes, ctx.consumer_axes);
  if (!write) return std::unexpected(write.error());
  auto dest = site_destination(s, ctx.loops, *s.output.init);
  if (!dest) return std::unexpected(dest.error());
  return std::visit(
      overloaded{
          [&](const Placement& placement) -> Outcome<void> {
            hoist_init(ctx, placement, std::move(*write));
            return {};
          },
          [&](std::size_t depth) { return place_init_at_depth(ctx, depth, std::move(*write)); },
      },
      *dest);
}

// An Init sited in the consumer leaves with its placement.
void KernelBuilder::hoist_init(StageContext& ctx, const Placement& placement, KAccess write) {
  const Stage& s = ctx.stage;
  // The init may run outside the consumer loops of the stage's own reduced
  // axes (a running reduction), and no others: past any other consumer loop
  // it would be stored once and accumulated into on every pass of that loop.
  // Inside consumer loops of its own reduced axes (those up to its site
  // axis: shared consumer loops keep the consumer's order) the init runs
  // only on their first pass, or it would restart the reduction on every
  // step.
  std::vector<std::size_t> passable;
  std::vector<std::size_t> zero_check;
  const auto* site = std::get_if<st::At>(&*s.output.init);
  for (AxisId a = 0; a < s.axes.size(); ++a) {
    if (!std::holds_alternative<st::Consumer>(s.axes[a]) ||
        contains(s.output.indexes, st::axis_index(s.axes[a])))
      continue;
    const std::size_t id = ctx.axes.at(a).loop_id;
    passable.push_back(id);
    if (site != nullptr && a <= site->axis &&
        std::find(zero_check.begin(), zero_check.end(), id) == zero_check.end())
      zero_check.push_back(id);
  }
  ctx.hoisted.push_back({placement,
                         {KAction{KAction::Init{std::move(write), std::move(zero_check), s.op}}},
                         std::move(passable)});
}

// An Init sited in the stage's own loop nest, at depth `d`.
Outcome<void> KernelBuilder::place_init_at_depth(StageContext& ctx, std::size_t d, KAccess write) {
  const Stage& s = ctx.stage;
  const std::vector<LoopInfo>& loops = ctx.loops;
  for (std::size_t p = d; p < loops.size(); ++p) {
    if (contains(s.output.indexes, loops[p].index))
      return fail(fmt::format("init site is outside output loop {}", loops[p].index));
  }
  std::vector<std::size_t> zero_check;
  for (AxisId a = 0; a < s.axes.size(); ++a) {
    if (contains(s.output.indexes, st::axis_index(s.axes[a]))) continue;
    if (std::holds_alternative<st::Local>(s.axes[a])) {
      auto p = loop_depth_of_axis(loops, a);
      if (!p || *p >= d) continue;
    }
    const std::size_t id = ctx.axes.at(a).loop_id;
    if (std::find(zero_check.begin(), zero_check.end(), id) == zero_check.end())
      zero_check.push_back(id);
  }
  // An init that runs on the first pass of enclosing reduction loops never
  // runs when one of them is empty, and the output would keep whatever it
  // held. Where those loops are the stage's own, the identity is stored by a
  // nest of its own over the output loops, just before the outermost of them.
  std::optional<std::size_t> outermost;
  bool own_loops = !zero_check.empty();
  for (std::size_t id : zero_check) {
    const std::optional<std::size_t> p = loop_depth_of_id(loops, id);
    if (!p)
      own_loops = false;
    else if (!outermost || *p < *outermost)
      outermost = p;
  }
  if (!own_loops || !outermost) {
    ctx.depths[d].push_back(KAction{KAction::Init{std::move(write), std::move(zero_check), s.op}});
    return {};
  }
  std::vector<LoopInfo> fill_loops;
  for (std::size_t q = *outermost + 1; q < d; ++q) {
    if (contains(s.output.indexes, loops[q].index)) fill_loops.push_back(loops[q]);
  }
  auto fill =
      identity_fill_block(ctx.index, ctx.buffer, ctx.axes, ctx.consumer_axes, fill_loops, 0);
  if (!fill) return std::unexpected(fill.error());
  for (KAction& action : *fill) ctx.depths[*outermost].push_back(std::move(action));
  return {};
}

// Snapshot of the running value before this pass updates it.
Outcome<void> KernelBuilder::place_snapshot(StageContext& ctx, const OnlineCorrection& pending) {
  const Stage& s = ctx.stage;
  auto layout = semantic_layout(s, pending.pattern);
  if (!layout) return std::unexpected(layout.error());
  auto depth = layout_depth(layout->dims, ctx.loops);
  if (!depth) return std::unexpected(depth.error());
  record_write(pending.old_value);
  auto write = correction_access(pending.old_value, pending, s, ctx.axes, ctx.consumer_axes);
  if (!write) return std::unexpected(write.error());
  auto read = correction_access(pending.new_value, pending, s, ctx.axes, ctx.consumer_axes);
  if (!read) return std::unexpected(read.error());
  ctx.depths[*depth].push_back(KAction{KAction::Snapshot{std::move(*write), std::move(*read)}});
  return {};
}

// Operand `j`: a fused producer is emitted and placed; an unfused stage
// operand passes on the corrections its stage carries.
Outcome<void> KernelBuilder::place_operand(StageContext& ctx, std::size_t j) {
  const st::Input& input = ctx.stage.inputs[j];
  const Source& source = stage_sources(ctx.index)[j];
  const auto* node = std::get_if<ir::graph::NodeSource>(&source);
  if (!input.compute) {
    if (node == nullptr || node->output != 0) return {};
    const std::size_t rep = representative(node->node);
    auto record = std::find_if(emitted_.begin(), emitted_.end(),
                               [&](const EmittedStageKey& k) { return k.stage_index == rep; });
    if (record == emitted_.end()) return {};
    auto list = renumber_corrections(record->stage, ctx.stage, j, record->corrections);
    if (!list) return std::unexpected(list.error());
    return handle_online_corrections_at_stage(ctx, j, *list);
  }
  if (node == nullptr || node->output != 0)
    return fail(
        fmt::format("stage {} input {} has compute site without stage producer", ctx.index, j));
  return place_fused_operand(ctx, j, node->node, *input.compute);
}

// Emits producer `p`, fused through operand `j` at `site`, and places what
// it produced.
Outcome<void> KernelBuilder::place_fused_operand(StageContext& ctx, std::size_t j, std::size_t p,
                                                 const st::Site& site) {
  auto emitted = emit_stage(p, ctx.axes);
  if (!emitted) return std::unexpected(emitted.error());
  const Stage& producer = stage(p);
  for (HoistedBlock& block : emitted->hoisted) {
    if (auto r = place_hoisted_block(ctx, site, block); !r) return r;
  }
  for (const HoistedCorrections& h : emitted->hoisted_corrections) {
    if (auto r = place_hoisted_corrections(ctx, producer, j, h); !r) return r;
  }
  return place_producer_actions(ctx, producer, j, *emitted, site);
}

// A block the producer hoisted, placed in this stage or hoisted further.
Outcome<void> KernelBuilder::place_hoisted_block(StageContext& ctx, const st::Site& site,
                                                 HoistedBlock& block) {
  const Stage& s = ctx.stage;
  const std::vector<LoopInfo>& loops = ctx.loops;
  auto dest = hoist_placement(s, loops, block.placement);
  if (!dest) return std::unexpected(dest.error());
  if (!block.passable) {
    std::visit(overloaded{
                   [&](const Placement& placement) {
                     ctx.hoisted.push_back({placement, std::move(block.actions)});
                   },
                   [&](std::size_t depth) {
                     for (KAction& action : block.actions)
                       ctx.depths[depth].push_back(std::move(action));
                   },
               },
               *dest);
    return {};
  }
  // A block that may pass only some loops stays inside the innermost loop
  // it may not pass between its placement and the actions of its stage (the
  // anchor).
  auto anchor =
      block.anchor ? hoist_placement(s, loops, *block.anchor) : site_destination(s, loops, site);
  if (!anchor) return std::unexpected(anchor.error());
  if (const auto* placement = std::get_if<Placement>(&*anchor)) {
    if (const auto* out = std::get_if<Placement>(&*dest)) {
      ctx.hoisted.push_back(
          {*out, std::move(block.actions), std::move(block.passable), *placement});
      return {};
    }
  }
  const auto* at = std::get_if<std::size_t>(&*anchor);
  const auto* local = std::get_if<std::size_t>(&*dest);
  std::size_t depth = local ? *local : 0;
  for (std::size_t q = depth; at && q < *at && q < loops.size(); ++q) {
    if (std::find(block.passable->begin(), block.passable->end(), loops[q].loop_id) ==
        block.passable->end())
      depth = q + 1;
  }
  // Every loop of this stage around the actions may be passed: the block
  // leaves with its placement, checked against this stage's site in its
  // consumer.
  if (local == nullptr && depth == 0) {
    ctx.hoisted.push_back(
        {std::get<Placement>(*dest), std::move(block.actions), std::move(block.passable)});
    return {};
  }
  auto& list = ctx.depths[depth];
  for (KAction& action : block.actions) list.push_back(std::move(action));
  return {};
}

// Corrections the producer hoisted: applied here if this stage can take
// them, hoisted further otherwise.
Outcome<void> KernelBuilder::place_hoisted_corrections(StageContext& ctx, const Stage& producer,
                                                       std::size_t j, const HoistedCorrections& h) {
  const Stage& s = ctx.stage;
  auto dest = hoist_placement(s, ctx.loops, h.placement);
  if (!dest) return std::unexpected(dest.error());
  auto list = renumber_corrections(producer, s, j, h.corrections);
  if (!list) return std::unexpected(list.error());
  for (const OnlineCorrection& c : *list) ctx.received.emplace_back(j, c);
  if (can_apply_online_corrections(s, *list)) return apply_online_corrections_at_stage(ctx, *list);
  auto propagated = propagate_corrections(ctx, j, *list);
  if (!propagated) return std::unexpected(propagated.error());
  return std::visit(overloaded{
                        [&](const Placement& placement) -> Outcome<void> {
                          ctx.hoisted_corrections.push_back({placement, std::move(*propagated)});
                          return {};
                        },
                        [&](std::size_t) -> Outcome<void> {
                          if (!propagated->empty())
                            return fail("online correction was hoisted to a non-accumulator stage");
                          return {};
                        },
                    },
                    *dest);
}

// The producer's own actions, at its site, with the corrections it carries.
Outcome<void> KernelBuilder::place_producer_actions(StageContext& ctx, const Stage& producer,
                                                    std::size_t j, EmittedStage& emitted,
                                                    const st::Site& site) {
  const Stage& s = ctx.stage;
  auto list = renumber_corrections(producer, s, j, emitted.corrections);
  if (!list) return std::unexpected(list.error());
  auto dest = site_destination(s, ctx.loops, site);
  if (!dest) return std::unexpected(dest.error());
  return std::visit(overloaded{
                        [&](const Placement& placement) {
                          return hoist_producer_actions(ctx, j, emitted, placement, *list);
                        },
                        [&](std::size_t depth) {
                          for (KAction& action : emitted.actions)
                            ctx.depths[depth].push_back(std::move(action));
                          return handle_online_corrections_at_stage(ctx, j, *list);
                        },
                    },
                    *dest);
}

// The producer's actions, sited at a consumer loop, leave with `placement`;
// its corrections are applied here if this stage can take them and leave
// with the actions otherwise.
Outcome<void> KernelBuilder::hoist_producer_actions(StageContext& ctx, std::size_t j,
                                                    EmittedStage& emitted,
                                                    const Placement& placement,
                                                    const std::vector<OnlineCorrection>& list) {
  if (can_apply_online_corrections(ctx.stage, list)) {
    if (auto r = handle_online_corrections_at_stage(ctx, j, list); !r) return r;
    ctx.hoisted.push_back({placement, std::move(emitted.actions)});
    return {};
  }
  ctx.hoisted.push_back({placement, std::move(emitted.actions)});
  for (const OnlineCorrection& c : list) ctx.received.emplace_back(j, c);
  auto propagated = propagate_corrections(ctx, j, list);
  if (!propagated) return std::unexpected(propagated.error());
  ctx.hoisted_corrections.push_back({placement, std::move(*propagated)});
  return {};
}

// A product or quotient of two values carrying the same correction scales by
// its square or not at all; one rescale of the accumulator cannot fix that.
Outcome<void> KernelBuilder::check_corrected_operands(const StageContext& ctx) const {
  const Stage& s = ctx.stage;
  if (s.output.init || (s.op != Op::Mul && s.op != Op::Div)) return {};
  for (const auto& [p1, c1] : ctx.received) {
    for (const auto& [p2, c2] : ctx.received) {
      if (p1 == p2 || !same_correction(c1, c2)) continue;
      const auto here = builder_.expr_of_stage(ctx.index);
      const auto running = builder_.expr_of_buffer(c1.new_value);
      if (!here || !running)
        return fail(fmt::format("online reduction correction reaches both operands of `{}`",
                                ir::common::op_name(s.op)));
      return fail(fmt::format(
          "expr {}: both operands of `{}` are made from the running {} of expr {}, which is read "
          "inside the loop it reduces, so the sum cannot be corrected; compute expr {} before "
          "that loop, or let the running value reach only one operand",
          *here, ir::common::op_name(s.op), running_noun(c1.kind), *running, *running));
    }
  }
  return {};
}

// The stage's own statement in the innermost body of its loop nest.
Outcome<std::vector<KAction>> KernelBuilder::emit_compute(StageContext& ctx) {
  const Stage& s = ctx.stage;
  const std::vector<Source>& sources = stage_sources(ctx.index);
  record_write(ctx.buffer);
  std::vector<KAccess> reads;
  for (std::size_t j = 0; j < s.inputs.size() && j < sources.size(); ++j) {
    auto read = lower_read(sources[j], s.inputs[j], s, ctx.axes, ctx.consumer_axes);
    if (!read) return std::unexpected(read.error());
    reads.push_back(std::move(*read));
  }
  auto write = lower_access(ctx.buffer, s.output.layout.dims, ctx.axes, ctx.consumer_axes);
  if (!write) return std::unexpected(write.error());

  // A stage that takes a running value fresh from its reduction (x - m of a
  // running maximum, v / s of a running sum) sees the value's empty prefix,
  // where x = m = -inf or v = s = 0; equal operands then give 0 or 1 as for
  // finite ones, so that the prefix contributes a finite amount that the
  // next rescale cancels, instead of NaN.
  const bool guard_equal = std::any_of(ctx.received.begin(), ctx.received.end(), [](const auto& r) {
    return r.second.state == CorrectionState::Fresh;
  });
  const KAction compute{KAction::Compute{std::move(*write), std::move(reads), s.op, guard_equal}};
  auto block = build_loop_block(ctx.index, ctx.loops, ctx.depths, compute, 0);
  if (!block) return std::unexpected(block.error());
  return std::move(block->actions);
}

// Emits stage `i` inside the consumer loops `consumer_axes`: opens its
// loops, stops at an identical stage already emitted, places its Init, the
// snapshot of a running value and its fused operands, then wraps its own
// Compute in its loop nest.
Outcome<EmittedStage> KernelBuilder::emit_stage(std::size_t i, const AxisMap& consumer_axes) {
  const Stage& s = stage(i);
  auto opened = open_loops(s, consumer_axes);
  if (!opened) return std::unexpected(opened.error());
  const AxisMap& axes = opened->axes;
  const std::vector<LoopInfo>& loops = opened->loops;

  EmittedStageKey key = stage_key(i);
  for (AxisId a = 0; a < s.axes.size(); ++a) {
    if (!std::holds_alternative<st::Local>(s.axes[a]))
      key.consumer_loops.push_back(axes.at(a).loop_id);
  }
  if (i != root_) {
    auto merged = merge_identical(i, key);
    if (!merged) return std::unexpected(merged.error());
    if (*merged) return std::move(**merged);
  }

  DepthLists depths(loops.size() + 1);
  std::vector<OnlineCorrection> corrections;
  const BufferId buffer = builder_.stage_buffers[i];
  StageContext ctx{s, i, buffer, axes, consumer_axes, loops, depths, corrections};

  // A fused reduction read before it is complete.
  std::optional<OnlineCorrection> pending;
  if (i != root_ && s.output.init) {
    auto detected = detect_online_correction(i, axes);
    if (!detected) return std::unexpected(detected.error());
    pending = std::move(*detected);
  }
  if (s.output.init) {
    if (auto r = place_init(ctx); !r) return std::unexpected(r.error());
  }
  if (pending) {
    if (auto r = place_snapshot(ctx, *pending); !r) return std::unexpected(r.error());
  }
  for (std::size_t j = 0; j < s.inputs.size() && j < stage_sources(i).size(); ++j) {
    if (auto r = place_operand(ctx, j); !r) return std::unexpected(r.error());
  }
  if (auto r = check_corrected_operands(ctx); !r) return std::unexpected(r.error());

  // The running value's correction goes to the consumer.
  if (pending) corrections.push_back(std::move(*pending));
  // Remember the stage for merging.
  if (i != root_) {
    key.hoisted = ctx.hoisted;
    key.hoisted_corrections = ctx.hoisted_corrections;
    key.corrections = corrections;
    emitted_.push_back(std::move(key));
  }
  auto actions = emit_compute(ctx);
  if (!actions) return std::unexpected(actions.error());
  return EmittedStage{std::move(*actions), std::move(ctx.hoisted),
                      std::move(ctx.hoisted_corrections), std::move(corrections)};
}

}  // namespace compiler::lower::stage_to_kernel_program
