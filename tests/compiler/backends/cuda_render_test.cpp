/*
 * Tests the CUDA backend's text renderer and its launch checks. module_of runs source through the
 * parser, lowering to an exec plan and lowering to a parallel module, and the render tests then
 * either compare the rendered text or edit the module to force the renderer's internal-error
 * deaths. The operator test builds every rendered operator into a C shared library with the system
 * compiler, loads it with dlopen, and compares each function against the CPU backend running all
 * cases paired into one program. The launch tests read the geometry of a module and feed it tensor
 * shapes to hit each thread and block limit.
 */
#include "backends/cuda/render.h"

#include "backends/cuda/kernel.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "front/parser.h"
#include "ir/common.h"
#include "ir/module.h"
#include "lower/exec_plan_to_parallel_module.h"
#include "lower/kernel_body.h"
#include "lower/module_build.h"
#include "pipeline.h"
#include "quarn.h"

namespace {

namespace cuda = compiler::backends::cuda;
namespace ep = compiler::ir::exec_plan;
namespace pm = compiler::ir::parallel_module;
namespace m = compiler::ir::module;
using compiler::ir::common::Base;
using compiler::ir::common::kAllOps;
using compiler::ir::common::Op;
using compiler::ir::common::op_token;
using compiler::ir::common::Semantic;
using compiler::ir::common::Split;
using compiler::lower::kernel_body::scalar_op_expr;
using compiler::lower::module_build::apply;
using compiler::lower::module_build::ident;

// Each lowering stage reports its failure with the source text as a non-fatal expectation, so a
// bad source is named in the test log.
pm::ParallelModule module_of(const std::string& source) {
  auto component = compiler::front::parser::parse_component(source);
  EXPECT_TRUE(component.has_value()) << source;
  auto plan = compiler::pipeline::lower_component_to_exec_plan(*component);
  EXPECT_TRUE(plan.has_value()) << source << ": " << plan.error().message;
  auto module =
      compiler::lower::exec_plan_to_parallel_module::lower_exec_plan_to_parallel_module(*plan);
  EXPECT_TRUE(module.has_value());
  return *module;
}

// Every operator in one- and two-operand form means on the GPU what it
// means on the CPU: the CUDA operator texts, compiled as C functions, give
// the values the CPU backend computes for the same expressions.
TEST(CudaRenderOp, AgreesWithCpuForEveryOperator) {
  // One operator at one arity: operands is the number of input tensors its CPU program takes, and
  // source is the Quarn text for the CPU side.
  struct Case {
    Op op;
    std::size_t operands;
    std::string source;
  };
  std::vector<Case> cases;
  std::string functions = "#include <math.h>\n";
  // Function opK is named after the case index before the push, so C function k, case k and CPU
  // output k all refer to the same operator and arity.
  for (Op op : kAllOps) {
    for (std::size_t n : {1, 2}) {
      if (n == 2 && (op == Op::Log || op == Op::Not)) continue;  // unary only
      const std::string tok(op_token(op));
      const std::string text = cuda::render_kernel_expr(
          scalar_op_expr(op, n == 1 ? std::vector<m::Expr>{ident("a")}
                                    : std::vector<m::Expr>{ident("a"), ident("b")}));
      // Every function takes both a and b, so one pointer type serves all dlsym lookups; the cast
      // to void keeps unary bodies from warning about the unused b.
      functions += "float op" + std::to_string(cases.size()) +
                   "(float a, float b) { (void)b; return " + text + "; }\n";
      // The CPU source mirrors the arity: the prefix form for one operand, the infix form between
      // two copies of i for two.
      cases.push_back({op, n, n == 1 ? tok + "i ~ i" : "i " + tok + " i ~ i"});
    }
  }

  // The CUDA texts, built as one C library.
  const std::string dir = ::testing::TempDir();
  const std::string c_path = dir + "quarn_cuda_ops.c";
  const std::string so_path = dir + "quarn_cuda_ops.so";
  std::ofstream(c_path) << functions;
  // -lm links the math library that the rendered calls declared in math.h need.
  ASSERT_EQ(std::system(("cc -shared -fPIC -o " + so_path + " " + c_path + " -lm").c_str()), 0);
  void* ops = dlopen(so_path.c_str(), RTLD_NOW);
  ASSERT_NE(ops, nullptr) << dlerror();

  // The CPU side: every expression side by side in one program.
  QComponent* all = nullptr;
  // Cases are paired left to right into one component, so its outputs come out in case order; each
  // step frees both parts and keeps only the pair.
  for (const Case& c : cases) {
    QComponent* part = q_parse(c.source.c_str());
    ASSERT_NE(part, nullptr) << c.source << ": " << q_error();
    if (all == nullptr) {
      all = part;
      continue;
    }
    QComponent* both = q_pair(all, part);
    q_component_free(all);
    q_component_free(part);
    all = both;
  }
  QProgram* program = q_compile(all, Cpu);
  q_component_free(all);
  ASSERT_NE(program, nullptr) << q_error();

  // The samples include zeros, equal operands and negative values, so division by zero, equal
  // comparisons and operators undefined on negatives are all exercised.
  const std::vector<float> as = {-1.0f, 2.0f, 0.0f, 1.5f, 2.0f, -3.0f};
  const std::vector<float> bs = {2.0f, 3.0f, 0.0f, -0.5f, 2.0f, -3.0f};
  const std::size_t shape[] = {as.size()};
  // Inputs go in case order, one tensor for a unary case and two for a binary one, matching the
  // input order of the paired component.
  std::vector<Tensor> inputs;
  for (const Case& c : cases) {
    inputs.push_back({as.data(), shape, 1});
    if (c.operands == 2) inputs.push_back({bs.data(), shape, 1});
  }
  OutputTensors out = q_exec(program, inputs.data(), inputs.size());
  ASSERT_EQ(out.count, cases.size()) << q_error();
  for (std::size_t k = 0; k < cases.size(); ++k) {
    using Fn = float (*)(float, float);
    auto fn = reinterpret_cast<Fn>(dlsym(ops, ("op" + std::to_string(k)).c_str()));
    ASSERT_NE(fn, nullptr);
    for (std::size_t e = 0; e < as.size(); ++e) {
      const float gpu = fn(as[e], bs[e]);
      const float cpu = out.tensors[k].data[e];
      // NaN never compares equal, so when the CPU gives NaN the GPU text only has to give NaN as
      // well.
      if (std::isnan(cpu)) {
        EXPECT_TRUE(std::isnan(gpu)) << cases[k].source << " at " << as[e] << ", " << bs[e];
      } else {
        EXPECT_FLOAT_EQ(gpu, cpu) << cases[k].source << " at " << as[e] << ", " << bs[e];
      }
    }
  }
  // The outputs, the program, the library handle and both temporary files are all released after
  // the comparison.
  q_outputs_free(out.tensors, out.count);
  q_program_free(program);
  dlclose(ops);
  std::remove(c_path.c_str());
  std::remove(so_path.c_str());
}

// Folds, and the parentheses an infix operator puts around compound
// operands; an operator with operands it cannot take is a defect.
TEST(CudaRenderOp, SpellsFoldsAndParenthesises) {
  const struct {
    m::Expr expr;
    std::string text;
  } cases[] = {
      {apply(Op::Max, {ident("a"), ident("b"), ident("c")}), "fmaxf(fmaxf(a, b), c)"},
      {apply(Op::Sub, {ident("t"), ident("a")}), "t - a"},
      {apply(Op::Mul, {apply(Op::Add, {ident("a"), ident("b")}), ident("c")}), "(a + b) * c"},
      {apply(Op::Pow, {ident("e"), apply(Op::Sub, {ident("a"), ident("b")})}), "powf(e, a - b)"},
      {apply(Op::Not, {apply(Op::Gt, {ident("a"), ident("b")})}), "!(a > b)"},
      {apply(Op::Xor, {ident("a"), apply(Op::Ne, {ident("b"), ident("c")})}),
       "(((a) != 0.0f) != (((b != c)) != 0.0f))"},
  };
  // Each expected text is the exact rendering, so any added or missing parenthesis fails the case.
  for (const auto& c : cases) EXPECT_EQ(cuda::render_kernel_expr(c.expr), c.text) << c.text;
  // A default-constructed LaunchDims renders as one thread in each of the three dimensions.
  EXPECT_EQ(cuda::LaunchDims{}.dim3(), "(1, 1, 1)");
  EXPECT_DEATH(cuda::render_kernel_expr(apply(Op::Log, {ident("a"), ident("b")})),
               "internal error in the CUDA renderer: Log applied to 2 operands");
}

// The running-sum correction multiplies by the whole quotient, as the CPU
// does, so that t * old cannot overflow before the division.
TEST(CudaRender, RescalesByTheWholeFactor) {
  using A = ep::Action<ep::KernelRef>;
  using SE = ep::ScalarExpr<ep::KernelRef>;
  using Iter = compiler::ir::kernel_program::Iter;
  // For "ik ~ i" the first kernel ends in a loop action, and the test appends a Scale of the
  // output by in / in to that loop's body.
  pm::ParallelModule module = module_of("ik ~ i");
  const ep::Access<ep::KernelRef> out{{Iter{Iter::Loop{0}}}, ep::writeable_ref(0)};
  const ep::Access<ep::KernelRef> in{{Iter{Iter::Loop{0}}, Iter{Iter::Loop{1}}},
                                     ep::readonly_ref(0)};
  // Dividing a read by itself only supplies a quotient; the check is that the product renders as
  // old * (a / b) and never as old * a / b.
  const SE factor{SE::Binary{Op::Div, SE{SE::Read{in}}, SE{SE::Read{in}}}};
  auto& loop = std::get<A::Loop>(module.kernels[0].actions.back().value);
  loop.body.actions.push_back(A{A::Scale{out, factor}});
  auto text = cuda::render(module);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  // The output is indexed by i0, and the two-dimensional input by i0 times its row stride
  // layout[1] plus i1.
  const std::string line =
      "writeables[0].data[i0] = writeables[0].data[i0] * (readonlys[0].data[(i0) * "
      "readonlys[0].layout[1] + i1] / readonlys[0].data[(i0) * readonlys[0].layout[1] + i1]);";
  EXPECT_NE(text->find(line), std::string::npos) << *text;
}

// A kernel the shared lowering cannot lower is a defect of the compiler
// (the module passed its validator): the renderer stops with the message.
TEST(CudaRender, StopsOnKernelDefects) {
  using A = ep::Action<ep::KernelRef>;
  // Each case edits its own copy of this module, so one edit never leaks into the next case.
  const pm::ParallelModule base = module_of("ik ~ i");
  struct Case {
    std::string name;
    void (*edit)(pm::ParallelModule&);
    std::string message;
  };
  const std::vector<Case> cases = {
      {"static layout",
       [](pm::ParallelModule& m) {
         // Adds a local whose single layout dimension the renderer cannot treat as static.
         m.kernels[0].locals.push_back(
             {ep::Shape{{{0, 0}}}, {{ep::Input{0}, 0, Semantic{}}}, ep::Storage::Local});
       },
       "local 0 layout dim 0 is not static"},
      {"no identity",
       [](pm::ParallelModule& m) {
         // Every Init action is switched to Sub, an operator with no reduction identity to start a
         // sum from.
         for (A& a : m.kernels[0].actions)
           if (auto* init = std::get_if<A::Init>(&a.value)) init->op = Op::Sub;
       },
       "op Sub has no reduction identity"},
  };
  for (const Case& c : cases) {
    pm::ParallelModule module = base;
    c.edit(module);
    // Rendering must abort, and the death message is the renderer's fixed prefix followed by the
    // case's message.
    EXPECT_DEATH((void)cuda::render(module), "internal error in the CUDA renderer: " + c.message)
        << c.name;
  }
  // A local of one split level of 8 is a per-thread array of 8 floats.
  pm::ParallelModule module = base;
  module.kernels[0].locals.push_back(
      {ep::Shape{{{0, 1}}}, {{ep::Input{0}, 1, Split{1, 8}}}, ep::Storage::Local});
  auto text = cuda::render(module);
  ASSERT_TRUE(text.has_value()) << text.error().message;
  EXPECT_NE(text->find("  float l0_data[8];\n  const size_t l0_layout[] = { 8 };\n"),
            std::string::npos);
}

// The library refuses launches the generated code would end the process
// for: too many threads per block, empty dimensions, too tall grids.
TEST(CudaLaunchGeometry, ChecksLaunchesForInputs) {
  // For "ij ~ i" there is one kernel with no grid dimensions and a single block dimension taken
  // from input 0, dimension 0.
  auto geometry = cuda::launch_geometry(module_of("ij ~ i"));
  ASSERT_TRUE(geometry.has_value());
  ASSERT_EQ(geometry->size(), 1u);
  EXPECT_TRUE((*geometry)[0].grid.empty());
  ASSERT_EQ((*geometry)[0].block.size(), 1u);
  EXPECT_EQ((*geometry)[0].block[0].input, 0u);
  EXPECT_EQ((*geometry)[0].block[0].dim, 0u);

  // The lambda ignores the input number and returns shape[dim], which suffices because the
  // geometry names only input 0.
  auto check = [&](const std::vector<std::size_t>& shape) {
    return cuda::check_launches(*geometry,
                                [&](std::size_t, std::size_t dim) { return shape[dim]; });
  };
  using Shape = std::vector<std::size_t>;
  // 1024 threads in the block is accepted, while 2000 is refused with a hint to split the axis.
  EXPECT_EQ(check(Shape{1024, 8}), std::nullopt);
  EXPECT_EQ(check(Shape{2000, 8}),
            "kernel 0 needs 2000 threads per block (at most 1024): split the axis, for "
            "example `i:256`");
  // A zero in the block dimension is refused, but a zero in j, the reduced axis, never reaches the
  // geometry, so it passes.
  EXPECT_EQ(check(Shape{0, 8}), "empty tensors are not supported on the GPU");
  EXPECT_EQ(check(Shape{8, 0}), std::nullopt);  // an empty reduction launches fine

  // check_launch takes a kernel index, grid sizes and block sizes; grid y stops at 65535, grid x
  // at 2147483647 and block z at 64.
  EXPECT_EQ(cuda::check_launch(2, Shape{1, 65536}, Shape{}),
            "kernel 2 needs 65536 blocks in grid dimension y (at most 65535)");
  EXPECT_EQ(cuda::check_launch(0, Shape{std::size_t{1} << 31}, Shape{}),
            "kernel 0 needs 2147483648 blocks in grid dimension x (at most 2147483647)");
  EXPECT_EQ(cuda::check_launch(0, Shape{}, Shape{1, 1, 65}),
            "kernel 0 needs 65 threads in block dimension z (at most 64): split the axis, for "
            "example `i:64`");
  // The largest legal grid together with a 32 by 32 block (1024 threads) is accepted.
  EXPECT_EQ(cuda::check_launch(0, Shape{65535, 65535, 65535}, Shape{32, 32}), std::nullopt);
}

}  // namespace
