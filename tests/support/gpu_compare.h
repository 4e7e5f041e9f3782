// The programs the GPU tests run on both devices, and the comparison of a
// GPU run with the CPU backend's on the same inputs; shared by the test on
// a real device and the one on the host emulation of the CUDA runtime.
#pragma once

#include <cstddef>
#include <vector>

#include "support/golden_sources.h"

// A component chained from its sources, and one shape per program input.
struct GpuCase {
  GoldenSource source;
  std::vector<std::vector<size_t>> shapes;
};

const std::vector<GpuCase>& gpu_cases();

// The sources of gpu_cases(), in order.
std::vector<GoldenSource> gpu_case_sources();

// Compiles every case for both devices (the GPU builds in parallel), runs
// them on the same inputs and reports any element further apart than float
// rounding as a test failure. Prints one line a case, "[ TAG ] name ...",
// with the largest difference.
void compare_gpu_with_cpu(const char* tag);
