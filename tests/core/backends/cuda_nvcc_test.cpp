// Every golden CUDA text built by the real nvcc with the backend's own
// command line, loaded, and asked for its outputs on the host; and the
// checks the library makes before a GPU run. Needs nvcc, not a GPU: nothing
// here launches a kernel. The builds run in parallel to keep the test short.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quarn.h"
#include "support/golden_sources.h"
#include "support/gpu_compare.h"
#include "support/nvcc.h"

namespace {

TEST(CudaNvcc, BuildsLoadsAndChecksEveryGolden) {
  if (!nvcc_available()) GTEST_SKIP() << "nvcc is not on PATH (set QUARN_NVCC to name it)";
  const auto& sources = golden_sources();
  const std::vector<Compiled> compiled = compile_all(sources, Cuda);
  std::vector<QProgram*> programs;
  for (const Compiled& c : compiled) programs.push_back(c.program);
  for (std::size_t k = 0; k < sources.size(); ++k) {
    ASSERT_NE(programs[k], nullptr) << sources[k].name << ": " << compiled[k].error;
    EXPECT_EQ(q_program_device(programs[k]), Cuda);
  }

  // row_sum: one input R x C, one output of R, R threads in one block.
  QProgram* row_sum = programs[1];
  ASSERT_EQ(sources[1].name, "row_sum");
  EXPECT_EQ(q_output_count(row_sum), 1u);
  size_t rank = 9;
  ASSERT_EQ(q_output_ranks(row_sum, &rank), 0);
  EXPECT_EQ(rank, 1u);
  size_t shape[2] = {3, 5};
  const Tensor input{nullptr, shape, 2};
  size_t out_shape[1] = {0};
  size_t* out_shapes[1] = {out_shape};
  ASSERT_EQ(q_output_shapes(row_sum, &input, 1, out_shapes), 0) << q_error();
  EXPECT_EQ(out_shape[0], 3u);

  // Host outputs cannot be written by GPU kernels: q_exec refuses.
  std::vector<float> data(2000 * 8, 1.0f);
  const Tensor small{data.data(), shape, 2};
  const OutputTensors refused = q_exec(row_sum, &small, 1);
  EXPECT_EQ(refused.count, 0u);
  EXPECT_STREQ(q_error(),
               "q_exec cannot run a cuda program: its outputs would be host memory the GPU cannot "
               "address; use q_exec_into with outputs from q_alloc(Cuda, ...)");

  // Launches the generated code would end the process for are refused
  // before it runs.
  struct Case {
    size_t rows;
    const char* message;
  };
  for (const Case& c : {Case{2000,
                             "kernel 0 needs 2000 threads per block (at most 1024): split "
                             "the axis, for example `i:256`"},
                        Case{0, "empty tensors are not supported on the GPU"}}) {
    size_t big_shape[2] = {c.rows, 8};
    const Tensor big{data.data(), big_shape, 2};
    size_t result_shape[1] = {c.rows};
    std::vector<float> result(c.rows + 1);
    TensorMut output{result.data(), result_shape, 1};
    EXPECT_EQ(q_exec_into(row_sum, &big, 1, &output, 1), -1);
    EXPECT_STREQ(q_error(), c.message);
  }
  // Inputs that fit: the run goes ahead where there is a device, and is
  // refused with a message where there is none.
  size_t fit_shape[2] = {4, 8};
  const Tensor fit{data.data(), fit_shape, 2};
  size_t result_shape[1] = {4};
  std::vector<float> result(4);
  TensorMut output{result.data(), result_shape, 1};
  if (q_exec_into(row_sum, &fit, 1, &output, 1) != 0) {
    EXPECT_STREQ(q_error(), "no CUDA device is available");
  }
  for (QProgram* p : programs) q_program_free(p);
}

// The programs the GPU comparison runs (fused tiles, split guards, two
// indexes over one input dimension among them), built by the real nvcc:
// the emulation builds them with the host compiler, so this is what shows
// their text is CUDA that nvcc accepts.
TEST(CudaNvcc, BuildsEveryGpuCase) {
  if (!nvcc_available()) GTEST_SKIP() << "nvcc is not on PATH (set QUARN_NVCC to name it)";
  const std::vector<GoldenSource> sources = gpu_case_sources();
  const std::vector<Compiled> compiled = compile_all(sources, Cuda);
  for (std::size_t k = 0; k < sources.size(); ++k) {
    EXPECT_NE(compiled[k].program, nullptr) << sources[k].name << ": " << compiled[k].error;
    q_program_free(compiled[k].program);
  }
}

}  // namespace
