/*
 * Tests for validate_exec_plan that start from one small valid plan built by row_sum_plan. Each
 * failure case applies one edit to a fresh copy and expects the exact text of the first error. The
 * case order follows the order the validator checks things: counts first, then global buffers,
 * kernels on their own, steps, and finally kernel bodies resolved through each dispatch's
 * bindings. The last test pins the debug_string output that those messages embed.
 */
#include "check/exec_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ir/exec_plan.h"

namespace {

using compiler::check::exec_plan::validate_exec_plan;
using namespace compiler::ir::exec_plan;
using A = Action<KernelRef>;
using compiler::ir::common::Base;
using compiler::ir::common::Semantic;

// Wraps a loop id as a plain loop iterator for use in access indexes.
Iter it(std::size_t id) {
  return Iter{Iter::Loop{id}};
}
// An access with no indexes is used for the scalar local, whose layout has rank 0.
Access<KernelRef> at(KernelRef ref, std::vector<Iter> indexes = {}) {
  return Access<KernelRef>{std::move(indexes), ref};
}
// An extent equal to dimension `dim` of global input `input`, with a default Semantic.
Extent<Input> in_dim(std::size_t input, std::size_t dim) {
  return Extent<Input>{Input{input}, dim, Semantic{}};
}
// Same as in_dim, but the source is a kernel parameter or local rather than a global input.
Extent<KernelRef> ref_dim(KernelRef ref, std::size_t dim) {
  return Extent<KernelRef>{ref, dim, Semantic{}};
}
// Builders for the three kinds of global buffer a dispatch can bind.
ExecRef input(std::size_t n) {
  return ExecRef{ExecRef::Input{n}};
}
ExecRef inter(std::size_t n) {
  return ExecRef{ExecRef::Intermediate{n}};
}
ExecRef output(std::size_t n) {
  return ExecRef{ExecRef::Output{n}};
}

// Row sums of a matrix into an intermediate (kernel 0), then each sum
// multiplied by a copy of itself held in a scalar local (kernel 1).
ExecPlan row_sum_plan() {
  // One input, one intermediate, one output and two kernels; every case in ReportsFirstFailure
  // edits a copy of this plan.
  ExecPlan plan;
  // Shape dims are {input, dim} pairs, so input 0 is a matrix whose dims are its own dims 0 and 1;
  // its layout lists the same two extents.
  plan.buffers.inputs = {Buffer{Shape{{{0, 0}, {0, 1}}}, {in_dim(0, 0), in_dim(0, 1)}}};
  // The intermediate and the output are vectors as long as input 0's dimension 0, which is one sum
  // per row.
  plan.buffers.intermediates = {Buffer{Shape{{{0, 0}}}, {in_dim(0, 0)}}};
  plan.buffers.outputs = {Buffer{Shape{{{0, 0}}}, {in_dim(0, 0)}}};
  // count must equal the sizes of ranks, shapes and buffers.outputs, and each rank must match its
  // output shape's number of dims.
  plan.count = 1;
  plan.ranks = {1};
  // The public shape must equal the output buffer's shape.
  plan.shapes = {Shape{{{0, 0}}}};

  BoundKernel sum;
  sum.readonlys = {Param{Arg::Readonly, 0}};
  sum.writeables = {Param{Arg::Writeable, 0}};
  // Loop id 0 is the lane dimension over readonly 0's dimension 0; body loops may not reuse it.
  sum.execution.lane = {ExecutionDim{ref_dim(readonly_ref(0), 0), 0, false}};
  // The Init runs before loop 1 opens, so it may index only with loop 0. The serial loop 1 then
  // walks readonly 0's second dimension and adds each element into writeable 0 at row it(0).
  sum.actions = {
      A{A::Init{at(writeable_ref(0), {it(0)}), {}, Op::Add}},
      A{A::Loop{
          Block<KernelRef>{{A{A::Compute{
              at(writeable_ref(0), {it(0)}), {at(readonly_ref(0), {it(0), it(1)})}, Op::Add}}}},
          ref_dim(readonly_ref(0), 1), 1, false, false}},
  };

  // Kernel 1 uses loop id 5 for its lane. Ids only need to be unique within a kernel.
  BoundKernel square;
  square.readonlys = {Param{Arg::Readonly, 0}};
  square.writeables = {Param{Arg::Writeable, 0}};
  // An empty shape and layout make this local a scalar, so accesses to it take no indexes.
  square.locals = {LocalBuffer{Shape{}, {}, Storage::Local}};
  square.execution.lane = {ExecutionDim{ref_dim(readonly_ref(0), 0), 5, false}};
  // The Snapshot copies readonly[i5] into the local, and the Compute then multiplies the local by
  // readonly[i5] again.
  square.actions = {
      A{A::Snapshot{at(local_ref(0)), at(readonly_ref(0), {it(5)})}},
      A{A::Compute{at(writeable_ref(0), {it(5)}),
                   {at(local_ref(0)), at(readonly_ref(0), {it(5)})},
                   Op::Mul}},
  };
  plan.kernels = {sum, square};
  // The intermediate is allocated before kernel 0 writes it and freed after kernel 1 reads it.
  // Each dispatch binds the kernel's readonlys and writeables in order, one global buffer each.
  plan.exec.steps = {
      Step{Step::Alloc{0}},
      Step{Dispatch{0, {input(0)}, {inter(0)}}},
      Step{Dispatch{1, {inter(0)}, {output(0)}}},
      Step{Step::Free{0}},
  };
  return plan;
}

// The actions of kernel 0's serial loop 1.
std::vector<A>& loop_body(ExecPlan& p) {
  // These accessors assume row_sum_plan's layout; std::get throws std::bad_variant_access if an
  // edit has changed the action kinds.
  return std::get<A::Loop>(p.kernels[0].actions[1].value).body.actions;
}
A::Loop& loop1(ExecPlan& p) {
  return std::get<A::Loop>(p.kernels[0].actions[1].value);
}
A::Compute& compute0(ExecPlan& p) {
  return std::get<A::Compute>(loop_body(p)[0].value);
}
A::Compute& compute1(ExecPlan& p) {
  return std::get<A::Compute>(p.kernels[1].actions[1].value);
}

// Checks that the base plan passes and that a few legal extensions of it still pass.
TEST(ValidateExecPlan, AcceptsWellFormedPlan) {
  ExecPlan plan = row_sum_plan();
  EXPECT_TRUE(validate_exec_plan(plan));

  // A scale factor over reads and a reconstructed coordinate over two loops.
  plan.kernels[1].actions.push_back(
      A{A::Scale{at(writeable_ref(0), {Iter{Iter::Reconstructed{{5}, {}}}}),
                 ScalarExpr<KernelRef>{ScalarExpr<KernelRef>::Binary{
                     Op::Mul, ScalarExpr<KernelRef>{ScalarExpr<KernelRef>::Read{at(local_ref(0))}},
                     ScalarExpr<KernelRef>{ScalarExpr<KernelRef>::Unary{
                         Op::Log, ScalarExpr<KernelRef>{ScalarExpr<KernelRef>::Read{
                                      at(readonly_ref(0), {it(5)})}}}}}}}});
  // Replaces the column index with a coordinate reconstructed from loops 0 and 1 and factor 4.
  // Here two loops take one factor and a single loop takes none, as in the Scale above.
  compute0(plan).reads[0].indexes[1] = Iter{Iter::Reconstructed{{0, 1}, {4}}};
  // The streamed message is built only when the check fails, so error() is never called on a valid
  // result.
  EXPECT_TRUE(validate_exec_plan(plan)) << validate_exec_plan(plan).error();

  // Any step order that allocates before use and frees by the end passes.
  plan.exec.steps = {Step{Step::Alloc{0}},
                     Step{Dispatch{0, {input(0)}, {inter(0)}}},
                     Step{Dispatch{1, {inter(0)}, {output(0)}}},
                     Step{Step::Free{0}},
                     Step{Step::Alloc{0}},
                     Step{Step::Free{0}}};
  // Allocating intermediate 0 again after it has been freed is accepted, provided it is freed
  // again before the end.
  EXPECT_TRUE(validate_exec_plan(plan)) << validate_exec_plan(plan).error();
}

// name labels the failing case, edit mutates a fresh plan, and message is the exact expected error
// text.
struct Case {
  std::string name;
  std::function<void(ExecPlan&)> edit;
  std::string message;
};

// Each case names the first rule its edit breaks; a later rule broken by the same edit must not be
// reported instead.
TEST(ValidateExecPlan, ReportsFirstFailure) {
  const KernelRef r0 = readonly_ref(0);
  const KernelRef w0 = writeable_ref(0);
  const std::vector<Case> cases = {
      // Counts come before any buffer.
      {"ranks count", [](ExecPlan& p) { p.count = 2; }, "count is 2 but ranks has 1 entries"},
      {"shapes count", [](ExecPlan& p) { p.shapes.push_back({}); },
       "count is 1 but shapes has 2 entries"},
      {"outputs count", [](ExecPlan& p) { p.buffers.outputs.push_back({}); },
       "count is 1 but outputs has 2 entries"},
      {"rank", [](ExecPlan& p) { p.ranks[0] = 2; }, "output 0 rank is 2 but shape has 1 dims"},
      // Global buffers.
      {"input shape input",
       [](ExecPlan& p) {
         // The plan has only input 0, so this reference to input 1 fails.
         p.buffers.inputs[0].shape.dims[1] = {1, 0};
       },
       "input 0 shape references nonexistent input 1"},
      {"input layout dim", [](ExecPlan& p) { p.buffers.inputs[0].layout[1].dim = 2; },
       "input 0 layout references nonexistent dim 2 of input 0"},
      {"intermediate layout",
       [](ExecPlan& p) { p.buffers.intermediates[0].layout[0].source = Input{3}; },
       "intermediate 0 layout references nonexistent input 3"},
      {"output shape", [](ExecPlan& p) { p.buffers.outputs[0].shape.dims[0].dim = 4; },
       "output 0 shape references nonexistent dim 4 of input 0"},
      {"public shape",
       [](ExecPlan& p) {
         // {0, 1} is still a valid dimension, but it no longer matches the output buffer's shape
         // {0, 0}.
         p.shapes[0].dims[0] = {0, 1};
       },
       "output 0 public shape differs from buffer shape"},
      // Kernels on their own.
      {"readonly ind", [](ExecPlan& p) { p.kernels[0].readonlys[0].ind = 1; },
       "kernel 0 read 0 is Param { arg: Readonly, ind: 1 }"},
      {"writeable arg", [](ExecPlan& p) { p.kernels[0].writeables[0].arg = Arg::Readonly; },
       "kernel 0 write 0 is Param { arg: Readonly, ind: 0 }"},
      {"global local before its shape",
       [](ExecPlan& p) {
         p.kernels[1].locals[0].storage = Storage::Global;
         // Input 9 does not exist, yet the storage error is reported, so storage is checked before
         // the shape.
         p.kernels[1].locals[0].shape.dims.push_back({9, 0});
       },
       "kernel 1 local 0 is global"},
      {"local shape",
       [](ExecPlan& p) {
         // Input 0 has rank 2, so its dim 5 does not exist.
         p.kernels[1].locals[0].shape.dims.push_back({0, 5});
       },
       "kernel 1 local 0 shape references nonexistent dim 5 of input 0"},
      {"local layout", [](ExecPlan& p) { p.kernels[1].locals[0].layout.push_back(in_dim(2, 0)); },
       "kernel 1 local 0 layout references nonexistent input 2"},
      {"four group dims",
       [](ExecPlan& p) {
         // Four group dims with distinct ids 10 to 13 are added to an empty group, so only the
         // count rule is broken.
         for (std::size_t id = 10; id < 14; ++id)
           p.kernels[0].execution.group.push_back({ref_dim(readonly_ref(0), 0), id, false});
       },
       "kernel 0 execution has 4 group dims"},
      {"four lane dims",
       [](ExecPlan& p) {
         // Three dims are added to the existing lane dim to make four.
         for (std::size_t id = 10; id < 13; ++id)
           p.kernels[0].execution.lane.push_back({ref_dim(readonly_ref(0), 0), id, false});
       },
       "kernel 0 execution has 4 lane dims"},
      {"group repeats loop id",
       [](ExecPlan& p) {
         // Both group dims use loop id 6, and the second one is the one reported.
         p.kernels[0].execution.group = {{ref_dim(readonly_ref(0), 0), 6, false},
                                         {ref_dim(readonly_ref(0), 0), 6, false}};
       },
       "kernel 0 execution group dim 1 repeats loop id 6"},
      {"lane reuses group loop id",
       [](ExecPlan& p) {
         // The group takes loop 0, which the lane already uses. The error names the lane dim, so
         // group ids are recorded before lane ids.
         p.kernels[0].execution.group = {{ref_dim(readonly_ref(0), 0), 0, false}};
       },
       "kernel 0 execution lane dim 0 repeats loop id 0"},
      {"body loop reuses execution loop id", [](ExecPlan& p) { loop1(p).id = 0; },
       "kernel 0 loop id 0 is repeated"},
      {"body loop id repeated before any step",
       [](ExecPlan& p) {
         // A nested loop reuses the enclosing loop's id 1. Clearing the steps shows that this is
         // reported even with no dispatch, because kernel checks come before step checks.
         loop_body(p).push_back(A{A::Loop{{}, ref_dim(readonly_ref(0), 1), 1, false, false}});
         p.exec.steps.clear();
       },
       "kernel 0 loop id 1 is repeated"},
      // Steps.
      {"alloc range",
       [](ExecPlan& p) { p.exec.steps.insert(p.exec.steps.begin(), Step{Step::Alloc{4}}); },
       "step 0 alloc references nonexistent intermediate 4"},
      {"alloc twice",
       [](ExecPlan& p) { p.exec.steps.insert(p.exec.steps.begin(), Step{Step::Alloc{0}}); },
       "step 1 alloc repeats intermediate 0"},
      {"free range", [](ExecPlan& p) { p.exec.steps.back() = Step{Step::Free{1}}; },
       "step 3 free references nonexistent intermediate 1"},
      {"free unallocated",
       [](ExecPlan& p) { p.exec.steps.insert(p.exec.steps.begin(), Step{Step::Free{0}}); },
       "step 0 free intermediate 0 is not allocated"},
      {"never freed", [](ExecPlan& p) { p.exec.steps.pop_back(); },
       "intermediate 0 remains allocated"},
      {"nonexistent kernel",
       [](ExecPlan& p) { std::get<Dispatch>(p.exec.steps[1].value).kernel = 7; },
       "step 1 dispatch references nonexistent kernel 7"},
      {"dispatched twice",
       [](ExecPlan& p) { p.exec.steps.insert(p.exec.steps.begin() + 2, p.exec.steps[1]); },
       "step 2 dispatch repeats kernel 0"},
      {"never dispatched", [](ExecPlan& p) { p.exec.steps.erase(p.exec.steps.begin() + 2); },
       "kernel 1 is not dispatched"},
      {"too many reads",
       [](ExecPlan& p) { std::get<Dispatch>(p.exec.steps[1].value).reads.push_back(input(0)); },
       "step 1 dispatch kernel 0 has 1 reads but dispatch binds 2"},
      {"too few writes",
       [](ExecPlan& p) { std::get<Dispatch>(p.exec.steps[2].value).writes.clear(); },
       "step 2 dispatch kernel 1 has 1 writes but dispatch binds 0"},
      {"bound input range",
       [](ExecPlan& p) { std::get<Dispatch>(p.exec.steps[1].value).reads[0] = input(3); },
       "step 1 dispatch references nonexistent input 3"},
      {"bound output range",
       [](ExecPlan& p) { std::get<Dispatch>(p.exec.steps[2].value).writes[0] = output(1); },
       "step 2 dispatch references nonexistent output 1"},
      {"unallocated intermediate", [](ExecPlan& p) { p.exec.steps.erase(p.exec.steps.begin()); },
       "step 0 dispatch references unallocated intermediate 0"},
      // Kernel bodies, against the dispatch's bindings.
      {"group extent dim",
       [](ExecPlan& p) {
         p.kernels[0].execution.group = {
             {Extent<KernelRef>{readonly_ref(0), 5, Base{{4}}}, 9, true}};
       },
       "step 1 dispatch group dim 0 extent references nonexistent dim 5 of "
       "Param(Param { arg: Readonly, ind: 0 })"},
      {"lane extent local",
       [](ExecPlan& p) { p.kernels[0].execution.lane[0].extent.source = local_ref(0); },
       "step 1 dispatch lane dim 0 extent references nonexistent local 0"},
      {"parallel body loop", [](ExecPlan& p) { loop1(p).parallel = true; },
       "step 1 dispatch loop 1 is not serial"},
      {"loop extent dim", [w0](ExecPlan& p) { loop1(p).extent = ref_dim(w0, 2); },
       "step 1 dispatch loop 1 extent references nonexistent dim 2 of "
       "Param(Param { arg: Writeable, ind: 0 })"},
      {"write to readonly", [r0](ExecPlan& p) { compute0(p).write.buffer = r0; },
       "step 1 dispatch compute write writes Param(Param { arg: Readonly, ind: 0 }) outside "
       "writeables"},
      {"write to unbound readonly", [](ExecPlan& p) { compute0(p).write.buffer = readonly_ref(3); },
       "step 1 dispatch compute write references nonexistent readonly 3"},
      {"write to unbound writeable",
       [](ExecPlan& p) { compute1(p).write.buffer = writeable_ref(1); },
       "step 2 dispatch compute write references nonexistent writeable 1"},
      {"read of unbound readonly",
       [](ExecPlan& p) { compute1(p).reads[1].buffer = readonly_ref(3); },
       "step 2 dispatch compute read 1 references nonexistent readonly 3"},
      {"too few coordinates", [](ExecPlan& p) { compute0(p).reads[0].indexes.pop_back(); },
       "step 1 dispatch compute read 0 access has 1 indexes for layout rank 2"},
      {"coordinate into scalar local",
       [](ExecPlan& p) { compute1(p).reads[0].indexes.push_back(it(5)); },
       "step 2 dispatch compute read 0 access has 1 indexes for layout rank 0"},
      {"sibling loop out of scope",
       [](ExecPlan& p) {
         // Loop 1 is visible only inside its own body, so a top-level action placed after it
         // cannot use it.
         p.kernels[0].actions.push_back(A{A::Init{at(writeable_ref(0), {it(1)}), {}, Op::Add}});
       },
       "step 1 dispatch init references loop 1 outside scope"},
      {"zero check nonexistent loop",
       [](ExecPlan& p) {
         // Loop 0 is in scope, so only the unknown loop 9 is reported.
         std::get<A::Init>(p.kernels[0].actions[0].value).zero_check = {0, 9};
       },
       "step 1 dispatch init zero check references nonexistent loop 9"},
      {"zero check outside scope",
       [](ExecPlan& p) { std::get<A::Init>(p.kernels[0].actions[0].value).zero_check = {1}; },
       "step 1 dispatch init zero check references loop 1 outside scope"},
      {"reconstructed without loops",
       [](ExecPlan& p) {
         // A reconstructed iterator needs at least one loop.
         compute0(p).reads[0].indexes[1] = Iter{Iter::Reconstructed{{}, {}}};
       },
       "step 1 dispatch compute read 0 reconstructed iterator has no loops"},
      {"reconstructed factor count",
       [](ExecPlan& p) {
         // Two loops with no factors fail the factor-count rule.
         compute0(p).reads[0].indexes[1] = Iter{Iter::Reconstructed{{0, 1}, {}}};
       },
       "step 1 dispatch compute read 0 reconstructed iterator has 2 loops and 0 factors"},
      {"reconstructed loop scope",
       [](ExecPlan& p) {
         // The factor count fits, so the error comes from the unknown loop 8.
         compute0(p).reads[0].indexes[1] = Iter{Iter::Reconstructed{{0, 8}, {2}}};
       },
       "step 1 dispatch compute read 0 references nonexistent loop 8"},
      {"snapshot write local range",
       [](ExecPlan& p) {
         // Kernel 1 has only local 0.
         std::get<A::Snapshot>(p.kernels[1].actions[0].value).write.buffer = local_ref(1);
       },
       "step 2 dispatch snapshot write references nonexistent local 1"},
      {"snapshot read coordinates",
       [](ExecPlan& p) {
         // Readonly 0 of kernel 1 is bound to the rank-1 intermediate, so one index is required.
         std::get<A::Snapshot>(p.kernels[1].actions[0].value).read.indexes.clear();
       },
       "step 2 dispatch snapshot read access has 0 indexes for layout rank 1"},
      {"scale factor",
       [](ExecPlan& p) {
         using E = ScalarExpr<KernelRef>;
         // Loop ids inside a Scale factor expression are checked too; here loop 9 is read through
         // a nested Read.
         p.kernels[1].actions.push_back(
             A{A::Scale{at(writeable_ref(0), {it(5)}),
                        E{E::Binary{Op::Mul, E{E::Read{at(local_ref(0))}},
                                    E{E::Read{at(readonly_ref(0), {it(9)})}}}}}});
       },
       "step 2 dispatch scale factor references nonexistent loop 9"},
  };
  for (const Case& c : cases) {
    // A fresh plan for each case keeps edits from piling up.
    ExecPlan plan = row_sum_plan();
    c.edit(plan);
    auto result = validate_exec_plan(plan);
    // ASSERT_FALSE ends the test at the first case that unexpectedly passes, so error() is never
    // called on a value.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
}

// Fixes the reference formats used in the messages above: a KernelRef prints its variant name
// wrapped around the inner value.
TEST(ExecPlanText, PrintsReferencesForMessages) {
  EXPECT_EQ(debug_string(Param{Arg::Readonly, 0}), "Param { arg: Readonly, ind: 0 }");
  EXPECT_EQ(debug_string(Local{2}), "Local(2)");
  EXPECT_EQ(debug_string(writeable_ref(1)), "Param(Param { arg: Writeable, ind: 1 })");
  EXPECT_EQ(debug_string(readonly_ref(0)), "Param(Param { arg: Readonly, ind: 0 })");
  EXPECT_EQ(debug_string(local_ref(0)), "Local(Local(0))");
}

}  // namespace
