// The GPU comparison of cuda_device_test run without a GPU: QUARN_NVCC names
// a stand-in that builds the generated CUDA text for the host against an
// emulation of the CUDA runtime (tests/support/cuda_emulation), which runs
// every thread of every block. The library's own CUDA path, from q_compile
// to q_exec_into, q_alloc and q_copy, is the one a GPU run takes; what
// differs is only who executes the kernels. So the kernels' indexing,
// guards and arithmetic are checked against the CPU backend on every
// machine. With QUARN_EMULATION_CXXFLAGS="-DQUARN_EMU_THREADS
// -fsanitize=thread" in a ThreadSanitizer build (as CI runs it), the GPU
// threads run at once, instrumented, and a race between them is a report.
#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "quarn.h"
#include "support/gpu_compare.h"

namespace {

void use_emulation() {
  ASSERT_EQ(::setenv("QUARN_NVCC", QUARN_SOURCE_DIR "/tests/support/cuda_emulation/nvcc", 1), 0);
}

TEST(CudaEmulated, MatchesCpuOnTheSameComponents) {
  use_emulation();
  compare_gpu_with_cpu("emulated");
}

// An input with a zero extent is refused before the run even when no launch
// dimension comes from it, as one that makes an empty launch is: here the
// kernel is one thread, and the tile of the running maximum, laid out over
// the empty axis, would be a request for 0 bytes of device memory, which
// CUDA may refuse, ending the process.
TEST(CudaEmulated, RefusesEmptyInputsOutsideTheLaunchGeometry) {
  use_emulation();
  QComponent* c = q_parse(">vaf ~ va");
  QComponent* id = q_identity();
  QComponent* both = q_fanout(id, c);
  QComponent* next = q_parse("vaf - va ~ vaf | | v 1 a f");
  QComponent* whole = q_chain(both, next);
  for (QComponent* part : {c, id, both, next}) q_component_free(part);
  ASSERT_NE(whole, nullptr) << q_error();
  QProgram* program = q_compile(whole, Cuda);
  q_component_free(whole);
  ASSERT_NE(program, nullptr) << q_error();

  float* data = q_alloc(Cuda, 1);
  ASSERT_NE(data, nullptr) << q_error();
  size_t empty[3] = {1, 0, 2};
  const Tensor input{data, empty, 3};
  TensorMut output{data, empty, 3};
  EXPECT_EQ(q_exec_into(program, &input, 1, &output, 1), -1);
  EXPECT_STREQ(q_error(), "empty tensors are not supported on the GPU");

  // The same program on a non-empty input runs.
  float* values = q_alloc(Cuda, 6);
  float* result = q_alloc(Cuda, 6);
  ASSERT_NE(values, nullptr);
  ASSERT_NE(result, nullptr);
  const std::vector<float> host = {1, 5, 2, 2, 0, 3};
  ASSERT_EQ(q_copy(Cuda, values, Cpu, host.data(), 6), 0) << q_error();
  size_t shape[3] = {1, 3, 2};
  const Tensor full{values, shape, 3};
  TensorMut out{result, shape, 3};
  ASSERT_EQ(q_exec_into(program, &full, 1, &out, 1), 0) << q_error();
  std::vector<float> got(6);
  ASSERT_EQ(q_copy(Cpu, got.data(), Cuda, result, 6), 0) << q_error();
  // Each element minus the maximum of its column over f (running maximum).
  EXPECT_EQ(got, (std::vector<float>{-4, 0, 0, 0, -3, 0}));
  for (float* p : {data, values, result}) q_free(Cuda, p);
  q_program_free(program);
}

// Device intermediates are checked against the device's free memory before
// a run: `chain(i * j ~ ij, ij ~ i)` stores the n x m product on the device.
// A run that needs more than is free is refused with the size, nothing of
// it runs, and the program goes on to run inputs that fit.
class CudaEmulatedMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    use_emulation();
    QComponent* a = q_parse("i * j ~ ij");
    QComponent* b = q_parse("ij ~ i");
    QComponent* c = q_chain(a, b);
    program_ = q_compile(c, Cuda);
    for (QComponent* part : {a, b, c}) q_component_free(part);
    ASSERT_NE(program_, nullptr) << q_error();
  }
  void TearDown() override {
    q_program_free(program_);
    ::unsetenv("QUARN_EMU_DEVICE_MEMORY");
    ::unsetenv("QUARN_EMU_ALLOC_LIMIT");
  }

  // Runs the program on x (n ones) and y (m ones, m <= 1024); the sums are
  // m each.
  int run(std::size_t n, std::size_t m) {
    float* x = q_alloc(Cuda, n);
    float* y = q_alloc(Cuda, m);
    float* out = q_alloc(Cuda, n);
    EXPECT_TRUE(x != nullptr && y != nullptr && out != nullptr) << q_error();
    const std::vector<float> ones(n > m ? n : m, 1.0f);
    EXPECT_EQ(q_copy(Cuda, x, Cpu, ones.data(), n), 0);
    EXPECT_EQ(q_copy(Cuda, y, Cpu, ones.data(), m), 0);
    std::size_t sn[1] = {n}, sm[1] = {m};
    const Tensor in[2] = {{x, sn, 1}, {y, sm, 1}};
    TensorMut o{out, sn, 1};
    const int status = q_exec_into(program_, in, 2, &o, 1);
    if (status == 0) {
      std::vector<float> got(n);
      EXPECT_EQ(q_copy(Cpu, got.data(), Cuda, out, n), 0);
      EXPECT_EQ(got, std::vector<float>(n, static_cast<float>(m)));
    }
    for (float* p : {x, y, out}) q_free(Cuda, p);
    return status;
  }

  QProgram* program_ = nullptr;
};

TEST_F(CudaEmulatedMemory, RefusesIntermediatesBeyondFreeDeviceMemory) {
  ASSERT_EQ(::setenv("QUARN_EMU_DEVICE_MEMORY", "1048576", 1), 0);
  // 512 x 1024 floats: 2 MiB of intermediate on a 1 MiB device.
  EXPECT_EQ(run(512, 1024), -1);
  EXPECT_STREQ(q_error(),
               "program needs 2097152 bytes of device memory for intermediates for these inputs, "
               "more than the 1048576 bytes free on the device");
  // Exactly what is free, and less, runs.
  EXPECT_EQ(run(256, 1024), 0) << q_error();
  EXPECT_EQ(run(3, 2), 0) << q_error();
}

// The check cannot see memory that goes between it and the allocation: the
// generated code then reports on standard error and aborts, and never runs
// a kernel on a null pointer.
TEST_F(CudaEmulatedMemory, AllocationThatStillFailsAbortsWithAMessage) {
  ASSERT_EQ(::setenv("QUARN_EMU_ALLOC_LIMIT", "1048576", 1), 0);
  EXPECT_EQ(run(3, 2), 0) << q_error();
  // The child starts afresh rather than as a fork of a process that may
  // run threads (the emulation's, under ThreadSanitizer).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run(512, 1024), ::testing::KilledBySignal(SIGABRT),
              "quarn: cannot allocate 2097152 bytes of device memory for an intermediate");
}

}  // namespace
