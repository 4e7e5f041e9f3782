#include "lower/kernel_program_to_exec_plan.h"
#include "outcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "check/exec_plan.h"
#include "check/kernel_program.h"
#include "component/build.h"
#include "front/parser.h"
#include "ir/exec_plan.h"
#include "ir/print_exec_plan.h"
#include "pipeline.h"
#include "support/golden_file.h"
#include "support/random_component.h"

namespace {

namespace kp = compiler::ir::kernel_program;
namespace ep = compiler::ir::exec_plan;
using compiler::Outcome;
using compiler::ir::common::Base;
using compiler::ir::common::ExtentKind;
using compiler::ir::common::Op;
using compiler::ir::common::Semantic;
using compiler::ir::common::Split;
using compiler::ir::graph::NodeSource;
using compiler::ir::graph::Source;
using compiler::lower::LowerError;
using compiler::lower::kernel_program_to_exec_plan::lower_kernel_program_to_exec_plan;
using kp::BufferId;
using kp::BufferKind;
using kp::Storage;
using A = kp::Action<BufferId>;
using Body = std::vector<A>;

// Hand-built kernel programs, in the form the stage-to-kernel lowering
// gives them: input buffers first, each shaped by itself.
struct ProgramBuilder {
  kp::KernelProgram program;

  std::size_t input(std::size_t rank) {
    const BufferId id{program.buffers.size()};
    kp::Buffer buffer{{}, {}, BufferKind::Input, Storage::Global};
    for (std::size_t d = 0; d < rank; ++d) {
      buffer.shape.push_back({id, d});
      buffer.layout.dims.push_back({id, d, Semantic{}});
    }
    program.buffers.push_back(std::move(buffer));
    program.graph.inputs.push_back(compiler::ir::graph::Input::Free);
    return id.value;
  }
  // A buffer whose shape is `shape` (buffer, dim pairs) and whose layout is
  // that shape, unsplit.
  std::size_t buffer(BufferKind kind, Storage storage,
                     std::vector<std::pair<std::size_t, std::size_t>> shape) {
    kp::Buffer buffer{{}, {}, kind, storage};
    for (auto [b, d] : shape) {
      buffer.shape.push_back({BufferId{b}, d});
      buffer.layout.dims.push_back({BufferId{b}, d, Semantic{}});
    }
    program.buffers.push_back(std::move(buffer));
    return program.buffers.size() - 1;
  }
  std::size_t output(std::vector<std::pair<std::size_t, std::size_t>> shape) {
    const std::size_t id = buffer(BufferKind::Output, Storage::Global, std::move(shape));
    program.outputs.push_back(BufferId{id});
    return id;
  }
  // A kernel over `reads` and `writes` whose sources are `sources`.
  void kernel(std::vector<std::size_t> reads, std::vector<std::size_t> writes, Body body,
              std::vector<Source> sources) {
    kp::Kernel kernel;
    for (std::size_t r : reads) kernel.reads.push_back(BufferId{r});
    for (std::size_t w : writes) kernel.writes.push_back(BufferId{w});
    kernel.body.actions = std::move(body);
    program.graph.nodes.push_back({std::move(kernel), std::move(sources), writes.size()});
  }
};

kp::Iter it(std::size_t id) {
  return kp::Iter{kp::Iter::Loop{id}};
}
kp::Access<BufferId> at(std::size_t buffer, std::vector<kp::Iter> indexes = {}) {
  return {std::move(indexes), BufferId{buffer}};
}
A loop(std::size_t id, std::size_t buffer, std::size_t dim, bool parallel, Body body,
       ExtentKind kind = Semantic{}, bool guard = false) {
  return A{A::Loop{kp::Block<BufferId>{std::move(body)},
                   {BufferId{buffer}, dim, std::move(kind)},
                   id,
                   parallel,
                   guard}};
}
A init(kp::Access<BufferId> write, std::vector<std::size_t> zero_check = {}) {
  return A{A::Init{std::move(write), std::move(zero_check), Op::Add}};
}
A compute(kp::Access<BufferId> write, std::vector<kp::Access<BufferId>> reads, Op op) {
  return A{A::Compute{std::move(write), std::move(reads), op}};
}
Source in(std::size_t k) {
  return compiler::ir::graph::input_source(k);
}

// What the pipeline does with a kernel program: validate it where it is
// made, then lower it and validate the plan.
Outcome<ep::ExecPlan, LowerError> lower_checked(const kp::KernelProgram& program) {
  if (auto ok = compiler::check::kernel_program::validate_kernel_program(program); !ok)
    return std::unexpected(LowerError{ok.error()});
  return compiler::pipeline::to_exec_plan(program);
}

std::string lower_text(const kp::KernelProgram& program) {
  auto plan = lower_checked(program);
  if (!plan) return "error: " + plan.error().message;
  return print_exec_plan(*plan);
}

std::string lower_error(const kp::KernelProgram& program) {
  auto plan = lower_checked(program);
  if (plan) return "lowered:\n" + print_exec_plan(*plan);
  return plan.error().message;
}

// `ij ~ i`: the parallel row loop becomes a lane dimension, the reduction
// loop stays serial.
ProgramBuilder row_sum() {
  ProgramBuilder p;
  const auto x = p.input(2);
  const auto out = p.output({{x, 0}});
  p.kernel(
      {x}, {out},
      {loop(0, x, 0, true,
            {init(at(out, {it(0)})),
             loop(1, x, 1, false, {compute(at(out, {it(0)}), {at(x, {it(0), it(1)})}, Op::Add)})})},
      {in(x)});
  p.program.graph.outputs = {NodeSource{0, 0}};
  return p;
}

// Compares with the golden file of case `name` next to this test;
// blessing rewrites it (support/golden_file.h).
void expect_golden(const std::string& name, const std::string& text) {
  const std::string path = std::string(QUARN_SOURCE_DIR) +
                           "/tests/compiler/lower/kernel_program_to_exec_plan/" + name + ".txt";
  quarn_test::expect_golden_file(path, text, name);
}

// `ij * ij ~ ij` into `ij ~ i`, unfused: the product is a global
// intermediate whose shape is given through the input, and the output's
// shape through the intermediate.
kp::KernelProgram global_intermediate() {
  ProgramBuilder p;
  const auto x = p.input(2);
  const auto s = p.buffer(BufferKind::Intermediate, Storage::Global, {{x, 0}, {x, 1}});
  const auto out = p.output({{s, 0}});
  p.kernel({x}, {s},
           {loop(0, x, 0, true,
                 {loop(1, x, 1, true,
                       {compute(at(s, {it(0), it(1)}),
                                {at(x, {it(0), it(1)}), at(x, {it(0), it(1)})}, Op::Mul)})})},
           {in(x)});
  p.kernel(
      {s}, {out},
      {loop(0, s, 0, true,
            {init(at(out, {it(0)})),
             loop(1, s, 1, false, {compute(at(out, {it(0)}), {at(s, {it(0), it(1)})}, Op::Add)})})},
      {NodeSource{0, 0}});
  p.program.graph.outputs = {NodeSource{1, 0}};
  return p.program;
}

// A row sum kept in a kernel-local scalar and squared into the output: the
// local is not a parameter, so the output is writeable 0 and the dispatch
// binds only global buffers.
kp::KernelProgram local_reduction_temporary() {
  ProgramBuilder p;
  const auto x = p.input(2);
  const auto t = p.buffer(BufferKind::Intermediate, Storage::Local, {});
  const auto out = p.output({{x, 0}});
  p.kernel(
      {x}, {t, out},
      {loop(0, x, 0, true,
            {init(at(t)), loop(1, x, 1, false, {compute(at(t), {at(x, {it(0), it(1)})}, Op::Add)}),
             compute(at(out, {it(0)}), {at(t), at(t)}, Op::Mul)})},
      {in(x)});
  p.program.graph.outputs = {NodeSource{0, 1}};
  return p.program;
}

// The unscheduled `ij * jk ~ ijk`: i and j take their extents from dims 0
// and 1 of the first operand, k from dim 1 of the second. k's key is
// already taken by j, so binding stops at k, which stays a serial loop.
kp::KernelProgram unscheduled_matrix_product() {
  ProgramBuilder p;
  const auto a = p.input(2);
  const auto b = p.input(2);
  const auto out = p.output({{a, 0}, {a, 1}, {b, 1}});
  p.kernel(
      {a, b}, {out},
      {loop(0, a, 0, true,
            {loop(1, a, 1, true,
                  {loop(2, b, 1, true,
                        {compute(at(out, {it(0), it(1), it(2)}),
                                 {at(a, {it(0), it(1)}), at(b, {it(1), it(2)})}, Op::Mul)})})})},
      {in(a), in(b)});
  p.program.graph.outputs = {NodeSource{0, 0}};
  return p.program;
}

// Hand-built programs whose whole printed plan is kept in a golden file.
TEST(LowerKernelProgramToExecPlan, Plans) {
  const std::vector<std::pair<std::string, kp::KernelProgram>> cases = {
      {"row_sum", row_sum().program},
      {"global_intermediate", global_intermediate()},
      {"kernel_local_reduction_temporary", local_reduction_temporary()},
      {"unscheduled_matrix_product", unscheduled_matrix_product()},
  };
  for (const auto& [name, program] : cases) expect_golden(name, lower_text(program));
}

// Intermediates are numbered in buffer order, allocated in ascending and
// freed in descending order; outputs are numbered by their position in the
// output list, not by buffer order.
TEST(LowerKernelProgramToExecPlan, NumbersBuffersByClass) {
  ProgramBuilder p;
  const auto x = p.input(1);
  const auto y = p.input(1);
  const auto s0 = p.buffer(BufferKind::Intermediate, Storage::Global, {{x, 0}});
  const auto s1 = p.buffer(BufferKind::Intermediate, Storage::Global, {{y, 0}});
  const auto late = p.buffer(BufferKind::Output, Storage::Global, {{s1, 0}});
  const auto early = p.buffer(BufferKind::Output, Storage::Global, {{s0, 0}});
  p.program.outputs = {BufferId{early}, BufferId{late}};
  auto copy = [](std::size_t id, std::size_t from, std::size_t to) {
    return loop(id, from, 0, true, {compute(at(to, {it(id)}), {at(from, {it(id)})}, Op::Add)});
  };
  p.kernel({x, y}, {s0, s1}, {copy(0, x, s0), copy(1, y, s1)}, {in(x), in(y)});
  p.kernel({s1, s0}, {late, early}, {copy(0, s1, late), copy(1, s0, early)},
           {NodeSource{0, 1}, NodeSource{0, 0}});
  p.program.graph.outputs = {NodeSource{1, 1}, NodeSource{1, 0}};

  auto plan = lower_checked(p.program);
  ASSERT_TRUE(plan) << plan.error().message;
  using ep::ExecRef;
  using ep::Step;
  const std::vector<Step> steps = {
      Step{Step::Alloc{0}},
      Step{Step::Alloc{1}},
      Step{ep::Dispatch{0,
                        {ExecRef{ExecRef::Input{0}}, ExecRef{ExecRef::Input{1}}},
                        {ExecRef{ExecRef::Intermediate{0}}, ExecRef{ExecRef::Intermediate{1}}}}},
      Step{ep::Dispatch{1,
                        {ExecRef{ExecRef::Intermediate{1}}, ExecRef{ExecRef::Intermediate{0}}},
                        {ExecRef{ExecRef::Output{1}}, ExecRef{ExecRef::Output{0}}}}},
      Step{Step::Free{1}},
      Step{Step::Free{0}},
  };
  EXPECT_EQ(plan->exec.steps, steps);
  const std::vector<ep::Shape> shapes = {ep::Shape{{{0, 0}}}, ep::Shape{{{1, 0}}}};
  EXPECT_EQ(plan->shapes, shapes);
  EXPECT_EQ(plan->buffers.intermediates[1].shape, shapes[1]);
  // Two sibling parallel loops: neither is the whole body, both stay loops.
  EXPECT_TRUE(plan->kernels[0].execution.lane.empty());
  EXPECT_EQ(plan->kernels[0].actions.size(), 2u);
}

// The execution grid of single-kernel programs `x ~ out` whose body is
// `body` over an input of rank `rank`.
std::string grid(std::size_t rank,
                 const std::function<Body(std::size_t x, std::size_t out)>& body) {
  ProgramBuilder p;
  const auto x = p.input(rank);
  std::vector<std::pair<std::size_t, std::size_t>> shape;
  for (std::size_t d = 0; d < rank; ++d) shape.push_back({x, d});
  const auto out = p.output(shape);
  p.kernel({x}, {out}, body(x, out), {in(x)});
  p.program.graph.outputs = {NodeSource{0, 0}};
  const std::string text = lower_error(p.program);
  // Keep only the kernel, which is what these cases are about.
  const auto begin = text.find("kernel 0");
  const auto end = text.find("steps");
  if (begin == std::string::npos) return text;
  return text.substr(begin, end - begin);
}

// A single-kernel program over an input of rank `rank` (see grid) whose
// printed kernel is kept in the golden file `name`.
struct GridCase {
  std::string name;
  std::size_t rank;
  std::function<Body(std::size_t x, std::size_t out)> body;
};

TEST(LowerKernelProgramToExecPlan, BindsExecutionDimensions) {
  const std::vector<GridCase> cases = {
      // A split index: the Base level goes to the group class, the guarded
      // Split level to the lane class, each with its own key map.
      {"binds_split_index", 1,
       [](std::size_t x, std::size_t out) {
         const kp::Iter rec{kp::Iter::Reconstructed{{0, 1}, {4}}};
         return Body{loop(0, x, 0, true,
                          {loop(1, x, 0, true, {compute(at(out, {rec}), {at(x, {rec})}, Op::Add)},
                                Split{1, 4}, true)},
                          Base{{4}}, true)};
       }},
      // Four lane-class loops: the first three are bound, the fourth and
      // everything inside it stay serial, parallel loops included.
      {"binds_three_lanes", 5,
       [](std::size_t x, std::size_t out) {
         const std::vector<kp::Iter> all = {it(0), it(1), it(2), it(3), it(4)};
         Body inner = {compute(at(out, all), {at(x, all)}, Op::Add)};
         for (std::size_t d = 5; d-- > 0;) inner = {loop(d, x, d, true, std::move(inner))};
         return inner;
       }},
      // A parallel loop inside a serial loop stays serial (reduction order
      // [j, i] of `ij ~ i`).
      {"binds_nothing_inside_a_serial_loop", 1,
       [](std::size_t x, std::size_t out) {
         return Body{loop(1, x, 0, false,
                          {loop(0, x, 0, true,
                                {init(at(out, {it(0)}), {1}),
                                 compute(at(out, {it(0)}), {at(x, {it(0)})}, Op::Add)})})};
       }},
      // A repeated key stops binding also in the group class, and everything
      // inside the loop that met it stays serial, parallel loops included.
      {"binds_until_a_repeated_group_key", 2,
       [](std::size_t x, std::size_t out) {
         const kp::Iter rec{kp::Iter::Reconstructed{{0, 1}, {4}}};
         return Body{
             loop(0, x, 0, true,
                  {loop(1, x, 0, true,
                        {loop(2, x, 1, true,
                              {compute(at(out, {rec, it(2)}), {at(x, {rec, it(2)})}, Op::Add)})},
                        Base{{4}})},
                  Base{{4}})};
       }},
  };
  for (const GridCase& c : cases) expect_golden(c.name, grid(c.rank, c.body));

  // A parallel loop beside other actions is not bound: the grid encloses
  // the whole body, so its siblings would run once per grid position. Here
  // a producer's loop over j fills a local row inside the row loop, before
  // the reduction over that row.
  {
    ProgramBuilder p;
    const auto x = p.input(2);
    const auto row = p.buffer(BufferKind::Intermediate, Storage::Local, {});
    p.program.buffers[row].shape = {{BufferId{x}, 1}};
    p.program.buffers[row].layout.dims = {{BufferId{x}, 1, Split{1, 8}}};
    const auto out = p.output({{x, 0}});
    p.kernel(
        {x}, {row, out},
        {loop(0, x, 0, true,
              {loop(1, x, 1, true, {compute(at(row, {it(1)}), {at(x, {it(0), it(1)})}, Op::Mul)}),
               init(at(out, {it(0)})),
               loop(2, x, 1, false, {compute(at(out, {it(0)}), {at(row, {it(2)})}, Op::Add)})})},
        {in(x)});
    p.program.graph.outputs = {NodeSource{0, 1}};
    const std::string text = lower_text(p.program);
    EXPECT_NE(text.find("  lane 0: loop 0 extent r0.0\n"
                        "  loop 1 extent r0.1\n"
                        "    compute loc0[l1] = Mul(r0[l0, l1])\n"
                        "  init w0[l0] Add\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("lane 1"), std::string::npos) << text;
  }
}

struct ErrorCase {
  std::string name;
  std::function<void(ProgramBuilder&)> edit;
  std::string message;
};

TEST(LowerKernelProgramToExecPlan, ReportsFailures) {
  const std::vector<ErrorCase> cases = {
      // The kernel program is validated first; its message passes unchanged.
      {"invalid kernel program",
       [](ProgramBuilder& p) { p.program.buffers[0].storage = Storage::Local; },
       "buffer 0 input buffer must be global"},
      {"output of wrong kind", [](ProgramBuilder& p) { p.program.outputs = {BufferId{0}}; },
       "output 0 references Input buffer 0"},
      {"output repeated", [](ProgramBuilder& p) { p.program.outputs.push_back(BufferId{1}); },
       "output 1 repeats buffer 1"},
      {"output buffer not listed",
       [](ProgramBuilder& p) {
         p.output({{0, 1}});
         p.program.outputs.pop_back();
       },
       "output buffer 2 is not a program output"},
      {"scalar local with a layout",
       [](ProgramBuilder& p) {
         const auto t = p.buffer(BufferKind::Intermediate, Storage::Local, {});
         p.program.buffers[t].layout.dims.push_back({BufferId{0}, 0, Split{1, 4}});
       },
       "buffer 2 has scalar shape and non-scalar layout"},
      {"shape cycle",
       [](ProgramBuilder& p) {
         const auto a = p.buffer(BufferKind::Intermediate, Storage::Global, {{3, 0}});
         p.buffer(BufferKind::Intermediate, Storage::Global, {{a, 0}});
       },
       "buffer 2 shape dim 0 shape dim cycle through buffer 3"},
      {"layout through a cycle",
       [](ProgramBuilder& p) {
         const auto b = p.buffer(BufferKind::Intermediate, Storage::Global, {{0, 0}});
         const auto a = p.buffer(BufferKind::Intermediate, Storage::Global, {{3, 0}});
         p.program.buffers[b].layout.dims[0].source = BufferId{a};
       },
       "buffer 2 layout dim 0 shape dim cycle through buffer 3"},
      {"local shape cycle, not prefixed by its kernel",
       [](ProgramBuilder& p) {
         const auto t = p.buffer(BufferKind::Intermediate, Storage::Local, {{2, 0}});
         p.program.graph.nodes[0].value.writes.push_back(BufferId{t});
         p.program.graph.nodes[0].output_count = 2;
       },
       "buffer 2 shape dim 0 shape dim cycle through buffer 2"},
      // The assembled plan is validated before it is returned.
      {"access rank checked on the plan",
       [](ProgramBuilder& p) {
         auto& outer = std::get<A::Loop>(p.program.graph.nodes[0].value.body.actions[0].value);
         auto& inner = std::get<A::Loop>(outer.body.actions[1].value);
         std::get<A::Compute>(inner.body.actions[0].value).reads[0].indexes.pop_back();
       },
       "step 0 dispatch compute read 0 access has 1 indexes for layout rank 2"},
  };
  for (const ErrorCase& c : cases) {
    ProgramBuilder p = row_sum();
    c.edit(p);
    EXPECT_EQ(lower_error(p.program), c.message) << c.name;
  }
}

// A lowered plan passes the validator on its own, and the lowering does not
// depend on anything but its argument.
TEST(LowerKernelProgramToExecPlan, ResultValidatesAndIsDeterministic) {
  const kp::KernelProgram program = row_sum().program;
  auto first = lower_kernel_program_to_exec_plan(program);
  auto second = lower_kernel_program_to_exec_plan(program);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(compiler::check::exec_plan::validate_exec_plan(*first));
  EXPECT_EQ(*first, *second);
}

// From source text through every earlier lowering. Failures before this
// lowering are marked with the stage that failed.
using compiler::ir::component::Component;

Component parse(const std::string& text) {
  auto c = compiler::front::parser::parse_component(text);
  EXPECT_TRUE(c.has_value()) << text;
  return c ? *c : Component{compiler::ir::component::Identity{}};
}

Component chain(const std::vector<std::string>& texts) {
  Component c = parse(texts.at(0));
  for (std::size_t i = 1; i < texts.size(); ++i)
    c = compiler::component::build::chain(std::move(c), parse(texts[i]));
  return c;
}

Outcome<kp::KernelProgram, LowerError> kernel_program(const Component& component) {
  auto graph = compiler::pipeline::to_node_graph(component);
  if (!graph) return std::unexpected(LowerError{"graph error: " + graph.error().message});
  auto stages = compiler::pipeline::to_stage_program(*graph);
  if (!stages) return std::unexpected(LowerError{"stage error: " + stages.error().message});
  auto kernels = compiler::pipeline::to_kernel_program(*stages);
  if (!kernels) return std::unexpected(LowerError{"kernel error: " + kernels.error().message});
  return kernels;
}

std::string lower_source(const Component& component) {
  auto kernels = kernel_program(component);
  if (!kernels) return kernels.error().message;
  return lower_text(*kernels);
}

TEST(LowerKernelProgramToExecPlan, FromSource) {
  // The hand-built row_sum, lowered from source: the earlier lowerings give
  // even unsplit indexes as one-level reconstructions, printed `(l0)`.
  expect_golden("row_sum_from_source", lower_source(parse("ij ~ i")));

  // Unfused, the product is a global intermediate between two kernels.
  const std::string unfused = lower_source(chain({"ij * ij ~ ij", "ij ~ i"}));
  EXPECT_NE(unfused.find("steps\n"
                         "  alloc s0\n"
                         "  dispatch kernel 0 reads [Input(0), Input(1)] writes [Intermediate(0)]\n"
                         "  dispatch kernel 1 reads [Intermediate(0)] writes [Output(0)]\n"
                         "  free s0\n"),
            std::string::npos)
      << unfused;

  // Fused into the row loop, the product is a kernel-local temporary.
  const std::string fused = lower_source(chain({"ij * ij ~ ij", "ij ~ i | | i j 0"}));
  EXPECT_NE(fused.find("kernel 0 readonlys 2 writeables 1\n"
                       "  local loc0 shape [in0.0, in0.1] layout [] Local\n"),
            std::string::npos)
      << fused;
  EXPECT_NE(fused.find("steps\n"
                       "  dispatch kernel 0 reads [Input(0), Input(1)] writes [Output(0)]\n"),
            std::string::npos)
      << fused;

  // An output that is the program input is written by a copy kernel.
  const std::string passed_on = lower_source(compiler::component::build::fanout(
      Component{compiler::ir::component::Identity{}}, parse("ij ~ i")));
  EXPECT_NE(passed_on.find("kernel 1 readonlys 1 writeables 1\n"
                           "  lane 0: loop 0 extent r0.0\n"
                           "  lane 1: loop 1 extent r0.1\n"
                           "  compute w0[l0, l1] = Add(r0[l0, l1])\n"
                           "steps\n"
                           "  dispatch kernel 0 reads [Input(0)] writes [Output(1)]\n"
                           "  dispatch kernel 1 reads [Input(0)] writes [Output(0)]\n"),
            std::string::npos)
      << passed_on;

  // i and j take their extents from dims 0 and 1 of the first operand, k
  // from dim 1 of the second: k's key is taken, so k stays a serial loop.
  const std::string product = lower_source(parse("ij * jk ~ ijk"));
  EXPECT_NE(product.find("kernel 0 readonlys 2 writeables 1\n"
                         "  lane 0: loop 0 extent r0.0\n"
                         "  lane 1: loop 1 extent r0.1\n"
                         "  loop 2 extent r1.1\n"),
            std::string::npos)
      << product;
}

// Every random program that gets through the kernel lowering either lowers
// to a plan that passes the validator or fails with one of this lowering's
// own messages.
TEST(LowerKernelProgramToExecPlan, RandomPrograms) {
  const std::regex own_failure(
      "output \\d+ references (Input|Intermediate) buffer \\d+|"
      "output buffer \\d+ is not a program output|"
      "output \\d+ was not lowered|"
      "buffer \\d+ has scalar shape and non-scalar layout|"
      "buffer \\d+ (shape|layout) dim \\d+ .*|"
      "kernel \\d+ buffer \\d+ is not a kernel (local|parameter)");
  // The plan validator's messages, which the lowering passes on. (An input
  // read at two ranks by different expressions currently reaches it as
  // "access has 1 indexes for layout rank 2".)
  const std::regex validator_failure(
      "(count is|output \\d+ (rank|shape|layout|public)|input \\d+|intermediate \\d+|"
      "kernel \\d+|step \\d+) .*");
  std::mt19937_64 rng(20240611);
  quarn_test::RandomComponentOptions options;
  std::size_t lowered = 0;
  for (int n = 0; n < 400; ++n) {
    const Component component = quarn_test::random_component(rng, options);
    auto kernels = kernel_program(component);
    if (!kernels) continue;
    auto plan = compiler::pipeline::to_exec_plan(*kernels);
    if (!plan) {
      const std::string& message = plan.error().message;
      EXPECT_TRUE(std::regex_match(message, own_failure) ||
                  std::regex_match(message, validator_failure))
          << message;

      continue;
    }
    ++lowered;
    auto valid = compiler::check::exec_plan::validate_exec_plan(*plan);
    EXPECT_TRUE(valid) << valid.error();
  }
  EXPECT_GT(lowered, 0u);
}

}  // namespace
