/* Generated CUDA kernels run with their GPU threads at once: QUARN_NVCC names
 * the host emulation of the CUDA runtime (tests/support/cuda_emulation),
 * built so that a launch deals its GPU threads to several OS threads with
 * no ordering between them. In the ThreadSanitizer build the emulated code
 * is instrumented too, so two GPU threads that touch one element, one of
 * them writing, are reported as a race: this checks that the loops bound to
 * threads and blocks give each thread elements of its own, in fused kernels
 * above all. Everywhere, the results must equal the CPU backend's. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarn.h"
#include "support/check.h"

#if defined(__SANITIZE_THREAD__)
#define EMULATION_FLAGS "-DQUARN_EMU_THREADS -fsanitize=thread"
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define EMULATION_FLAGS "-DQUARN_EMU_THREADS -fsanitize=thread"
#endif
#endif
#ifndef EMULATION_FLAGS
#define EMULATION_FLAGS "-DQUARN_EMU_THREADS"
#endif

enum { MAX_INPUTS = 2, MAX_RANK = 3, MAX_PARTS = 4 };

/* Sources chained left to right; with `beside`, the input is passed on
 * beside the first part's result. */
typedef struct {
  const char* name;
  const char* parts[MAX_PARTS];
  int beside;
  size_t inputs;
  size_t ranks[MAX_INPUTS];
  size_t shapes[MAX_INPUTS][MAX_RANK];
} Case;

static const Case CASES[] = {
    {"pointwise product", {"ij * ij ~ ij"}, 0, 2, {2, 2}, {{9, 7}, {9, 7}}},
    {"row sums in blocks", {"ij ~ i | i:8 |"}, 0, 1, {2}, {{37, 5}}},
    {"split level after its base", {">xz ~ zx | z:4 | z' x z"}, 0, 1, {2}, {{5, 7}}},
    {"fused product row sum", {"ij * ij ~ ij", "ij ~ i | | i j 0"}, 0, 2, {2, 2}, {{12, 9}, {12, 9}}},
    {"fused producer tile", {"abc ~ ab", "ik ~ i | | i 0 k"}, 0, 1, {3}, {{10, 6, 5}}},
    {"online softmax sum",
     {">ik ~ i", "ik - i ~ ik | | i k 1", "^ik ~ ik | | i k 0", "ik ~ i | | i k 0"},
     1, 1, {2}, {{16, 11}}},
    {"matrix product", {"ij * jk ~ ijk", "ijk ~ ik"}, 0, 2, {2, 2}, {{6, 8}, {8, 5}}},
};
#define CASE_COUNT (sizeof CASES / sizeof CASES[0])

static QComponent* build(const Case* c) {
  QComponent* whole = q_parse(c->parts[0]);
  if (whole != NULL && c->beside) {
    QComponent* id = q_identity();
    QComponent* both = q_fanout(id, whole);
    q_component_free(id);
    q_component_free(whole);
    whole = both;
  }
  for (size_t k = 1; whole != NULL && k < MAX_PARTS && c->parts[k] != NULL; ++k) {
    QComponent* next = q_parse(c->parts[k]);
    QComponent* chained = next != NULL ? q_chain(whole, next) : NULL;
    q_component_free(next);
    q_component_free(whole);
    whole = chained;
  }
  return whole;
}

static size_t count(const size_t* shape, size_t rank) {
  size_t n = 1;
  for (size_t d = 0; d < rank; ++d) n *= shape[d];
  return n;
}

static void check_case(const Case* c) {
  QComponent* component = build(c);
  if (component == NULL) {
    FAIL("%s: %s", c->name, q_error());
    return;
  }
  QProgram* cpu = q_compile(component, Cpu);
  QProgram* gpu = q_compile(component, Cuda);
  q_component_free(component);
  if (cpu == NULL || gpu == NULL) {
    FAIL("%s: compile: %s", c->name, q_error());
    q_program_free(cpu);
    q_program_free(gpu);
    return;
  }

  Tensor host[MAX_INPUTS], device[MAX_INPUTS];
  float* host_data[MAX_INPUTS] = {NULL};
  float* device_data[MAX_INPUTS] = {NULL};
  for (size_t i = 0; i < c->inputs; ++i) {
    const size_t n = count(c->shapes[i], c->ranks[i]);
    host_data[i] = malloc(n * sizeof(float));
    for (size_t e = 0; e < n; ++e) host_data[i][e] = (float)((e * 7 + i * 3) % 11) * 0.5f - 2.0f;
    device_data[i] = q_alloc(Cuda, n);
    CHECK(device_data[i] != NULL);
    CHECK(q_copy(Cuda, device_data[i], Cpu, host_data[i], n) == 0);
    host[i] = (Tensor){host_data[i], c->shapes[i], c->ranks[i]};
    device[i] = (Tensor){device_data[i], c->shapes[i], c->ranks[i]};
  }

  OutputTensors want = q_exec(cpu, host, c->inputs);
  CHECK(want.count == 1);
  if (want.count == 1) {
    const size_t n = want.tensors[0].len;
    float* out = q_alloc(Cuda, n);
    float* got = malloc((n > 0 ? n : 1) * sizeof(float));
    TensorMut output = {out, want.tensors[0].shape, want.tensors[0].rank};
    if (q_exec_into(gpu, device, c->inputs, &output, 1) != 0) {
      FAIL("%s: q_exec_into: %s", c->name, q_error());
    } else {
      CHECK(q_copy(Cpu, got, Cuda, out, n) == 0);
      for (size_t e = 0; e < n; ++e) {
        const float expected = want.tensors[0].data[e];
        if (!(fabsf(got[e] - expected) <= 1e-4f * fmaxf(1.0f, fabsf(expected)))) {
          FAIL("%s: element %zu is %g on the GPU, %g on the CPU", c->name, e, (double)got[e],
               (double)expected);
          break;
        }
      }
    }
    free(got);
    q_free(Cuda, out);
  }
  q_outputs_free(want.tensors, want.count);
  for (size_t i = 0; i < c->inputs; ++i) {
    free(host_data[i]);
    q_free(Cuda, device_data[i]);
  }
  q_program_free(cpu);
  q_program_free(gpu);
}

int main(void) {
  /* Set before the first CUDA call: the device runtime is built once. */
  if (setenv("QUARN_NVCC", QUARN_SOURCE_DIR "/tests/support/cuda_emulation/nvcc", 1) != 0 ||
      setenv("QUARN_EMULATION_CXXFLAGS", EMULATION_FLAGS, 1) != 0) {
    fprintf(stderr, "cannot set the environment\n");
    return 1;
  }
  for (size_t k = 0; k < CASE_COUNT; ++k) check_case(&CASES[k]);
  return check_report();
}
