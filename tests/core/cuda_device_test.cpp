// Runs programs on a GPU and compares every output with the CPU backend's
// for the same components and inputs, including fused online softmax and
// the fused programs whose loops must stay serial inside a thread. Skips
// when there is no nvcc or no CUDA device; tools/gpu-check.sh runs it on a
// machine that has both.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include "quarn.h"
#include "support/gpu_compare.h"
#include "support/nvcc.h"

namespace {

// Whether the CUDA runtime finds at least one device. Asked before any
// device memory is touched, since the support library ends the process on
// a CUDA failure.
bool device_available() {
  void* cudart = dlopen("libcudart.so", RTLD_NOW);
  if (cudart == nullptr) cudart = dlopen("libcudart.so.13", RTLD_NOW);
  if (cudart == nullptr) cudart = dlopen("libcudart.so.12", RTLD_NOW);
  if (cudart == nullptr) return false;
  using CountFn = int (*)(int*);
  auto count = reinterpret_cast<CountFn>(dlsym(cudart, "cudaGetDeviceCount"));
  int devices = 0;
  return count != nullptr && count(&devices) == 0 && devices > 0;
}

// Runs everywhere: a case that does not build, or whose program does not
// read as many inputs as it has shapes, would only show on a GPU machine.
TEST(CudaDevice, CasesBuildForBothDevices) {
  for (const GpuCase& c : gpu_cases()) {
    SCOPED_TRACE(c.source.name);
    QComponent* component = build_golden(c.source);
    ASSERT_NE(component, nullptr) << q_error();
    size_t inputs = 0;
    ASSERT_EQ(q_component_input_count(component, &inputs), 0);
    EXPECT_EQ(inputs, c.shapes.size());
    for (Device device : {Cpu, Cuda}) {
      char* code = q_code(component, device);
      EXPECT_NE(code, nullptr) << q_error();
      q_string_free(code);
    }
    q_component_free(component);
  }
}

TEST(CudaDevice, MatchesCpuOnTheSameComponents) {
  if (!nvcc_available()) GTEST_SKIP() << "nvcc is not on PATH";
  if (!device_available()) GTEST_SKIP() << "no CUDA device";

  compare_gpu_with_cpu("gpu-check");
}

}  // namespace
