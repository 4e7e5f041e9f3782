/*
 * Defines the cases the GPU tests run and runs each of them on the CUDA and CPU backends with the
 * same inputs. All CUDA programs are compiled up front by compile_all in the order of gpu_cases.
 * Each case then builds its own CPU program, copies seeded inputs into device buffers, and takes
 * the CPU outputs as the expectation. The GPU writes into device buffers of the same shapes, which
 * are copied back and compared element by element.
 */
#include "support/gpu_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "quarn.h"

namespace {

// Number of elements of a shape: an empty shape gives 1, and any zero extent gives 0.
std::size_t element_count(const std::vector<size_t>& shape) {
  std::size_t n = 1;
  for (size_t d : shape) n *= d;
  return n;
}

}  // namespace

// The programs run on both devices: each source list chained left to right
// (the softmax with its input passed on beside the row maximum), with one
// shape per program input.
const std::vector<GpuCase>& gpu_cases() {
  static const std::vector<GpuCase> all = {
      {{"pointwise product", {"ij * ij ~ ij"}}, {{37, 19}, {37, 19}}},
      {{"row sum", {"ij ~ i"}}, {{300, 70}}},
      {{"row sum split and guarded", {"ij ~ i | j:4 |"}}, {{65, 13}}},
      {{"rows split into blocks", {"ij ~ i | i:32 |"}}, {{1000, 9}}},
      {{"split level bound after its base", {">xz ~ zx | z:4 | z' x z"}}, {{5, 7}}},
      {{"two indexes over one input dimension", {"g != c ~ cg", "z <= zv ~ vz | v:2 |"}, true},
       {{5}, {5}}},
      {{"fused product row sum", {"ij * ij ~ ij", "ij ~ i | | i j 0"}}, {{64, 33}, {64, 33}}},
      {{"online softmax sum",
        {">ik ~ i", "ik - i ~ ik | | i k 1", "^ik ~ ik | | i k 0", "ik ~ i | | i k 0"},
        true},
       {{50, 77}}},
      {{"fused producer tile", {"abc ~ ab", "ik ~ i | | i 0 k"}}, {{20, 6, 5}}},
      {{"one-operand comparison", {">>i ~ i"}}, {{101}}},
      {{"exclusive or", {"i ^^ i ~ i"}}, {{101}, {101}}},
      {{"matrix product", {"ij * jk ~ ijk", "ijk ~ ik"}}, {{16, 24}, {24, 8}}},
  };
  return all;
}

std::vector<GoldenSource> gpu_case_sources() {
  std::vector<GoldenSource> sources;
  for (const GpuCase& c : gpu_cases()) sources.push_back(c.source);
  return sources;
}

void compare_gpu_with_cpu(const char* tag) {
  const std::vector<GpuCase>& cases = gpu_cases();
  // A fixed seed, so every run sees the same inputs on both devices.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  const std::vector<Compiled> compiled = compile_all(gpu_case_sources(), Cuda);

  for (std::size_t k = 0; k < cases.size(); ++k) {
    const GpuCase& c = cases[k];
    SCOPED_TRACE(c.source.name);
    QProgram* gpu = compiled[k].program;
    // compile_all keeps the order of gpu_case_sources, so compiled[k] is the GPU program of
    // cases[k].
    ASSERT_NE(gpu, nullptr) << compiled[k].error;
    QComponent* component = build_golden(c.source);
    QProgram* cpu = q_compile(component, Cpu);
    q_component_free(component);
    ASSERT_NE(cpu, nullptr) << q_error();

    // The same inputs on both devices; zeros and equal values included, so
    // that comparisons and exclusive or see both outcomes.
    std::vector<std::vector<float>> host(c.shapes.size());
    std::vector<Tensor> cpu_inputs;
    std::vector<Tensor> gpu_inputs;
    std::vector<float*> device_buffers;
    for (std::size_t i = 0; i < c.shapes.size(); ++i) {
      const std::size_t n = element_count(c.shapes[i]);
      for (std::size_t e = 0; e < n; ++e)
        host[i].push_back(e % 7 == 0 ? 0.0f : std::round(value(random) * 4.0f) / 4.0f);
      float* device = q_alloc(Cuda, n);
      ASSERT_NE(device, nullptr) << q_error();
      ASSERT_EQ(q_copy(Cuda, device, Cpu, host[i].data(), n), 0) << q_error();
      device_buffers.push_back(device);
      cpu_inputs.push_back({host[i].data(), c.shapes[i].data(), c.shapes[i].size()});
      gpu_inputs.push_back({device, c.shapes[i].data(), c.shapes[i].size()});
    }

    const OutputTensors expected = q_exec(cpu, cpu_inputs.data(), cpu_inputs.size());
    // The CPU result fixes how many outputs there are and their sizes, so the GPU program must
    // report as many before its buffers are allocated from them.
    ASSERT_EQ(expected.count, q_output_count(gpu)) << q_error();
    std::vector<TensorMut> outputs;
    std::vector<float*> output_buffers;
    for (std::size_t o = 0; o < expected.count; ++o) {
      float* device = q_alloc(Cuda, expected.tensors[o].len);
      ASSERT_NE(device, nullptr) << q_error();
      output_buffers.push_back(device);
      // The output shapes point into the CPU result, which stays alive until q_outputs_free below.
      outputs.push_back({device, expected.tensors[o].shape, expected.tensors[o].rank});
    }
    ASSERT_EQ(
        q_exec_into(gpu, gpu_inputs.data(), gpu_inputs.size(), outputs.data(), outputs.size()), 0)
        << q_error();
    float worst = 0.0f;
    for (std::size_t o = 0; o < expected.count; ++o) {
      std::vector<float> got(expected.tensors[o].len);
      ASSERT_EQ(q_copy(Cpu, got.data(), Cuda, output_buffers[o], got.size()), 0);
      for (std::size_t e = 0; e < got.size(); ++e) {
        const float want = expected.tensors[o].data[e];
        const float diff = std::fabs(got[e] - want);
        worst = std::max(worst, diff);
        // Relative tolerance above magnitude 1, absolute below it: want 200 allows 0.02, want 0.5
        // allows 1e-4.
        EXPECT_LE(diff, 1e-4f * std::max(1.0f, std::fabs(want)))
            << "output " << o << " element " << e << ": gpu " << got[e] << ", cpu " << want;
      }
    }
    std::printf("[ %s ] %-28s %zu output(s), max abs difference %g\n", tag, c.source.name.c_str(),
                expected.count, static_cast<double>(worst));
    for (float* p : device_buffers) q_free(Cuda, p);
    for (float* p : output_buffers) q_free(Cuda, p);
    q_outputs_free(expected.tensors, expected.count);
    q_program_free(cpu);
    q_program_free(gpu);
  }
}
