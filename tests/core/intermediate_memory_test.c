/* Intermediates a process cannot have: `chain(i * j ~ ij, ij ~ i)` stores
 * the whole n x m product before summing it, so its inputs decide how much
 * memory a run needs. A run whose intermediates cannot be had must fail with
 * a message naming the size, before any generated code runs, and the caller
 * goes on: beyond size_t, beyond the machine's memory and swap, and beyond an
 * address-space limit (in a child limited with setrlimit, where the
 * generated allocation used to write through a null pointer), also for a
 * fused producer's tile too large for the stack. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quarn.h"
#include "support/check.h"

static int starts_with(const char* text, const char* prefix) {
  return text != NULL && strncmp(text, prefix, strlen(prefix)) == 0;
}

static QProgram* compile_outer_sum(void) {
  QComponent* a = q_parse("i * j ~ ij");
  QComponent* b = q_parse("ij ~ i");
  QComponent* c = q_chain(a, b);
  QProgram* p = q_compile(c, Cpu);
  q_component_free(a);
  q_component_free(b);
  q_component_free(c);
  return p;
}

/* Runs the program on vectors of n and m elements through both execution
 * exports; 0 when both succeed, -1 when both fail with `message`. */
static int run(const QProgram* p, const float* x, size_t n, const float* y, size_t m, float* out,
               const char* message) {
  const size_t sn[1] = {n}, sm[1] = {m};
  const Tensor in[2] = {{x, sn, 1}, {y, sm, 1}};
  TensorMut o[1] = {{out, sn, 1}};
  const int into = q_exec_into(p, in, 2, o, 1);
  if (into != 0 && !starts_with(q_error(), message)) FAIL("q_exec_into: %s", q_error());
  OutputTensors r = q_exec(p, in, 2);
  if ((r.count == 0) != (into != 0)) FAIL("q_exec and q_exec_into disagree: %d", into);
  if (r.count == 0 && !starts_with(q_error(), message)) FAIL("q_exec: %s", q_error());
  q_outputs_free(r.tensors, r.count);
  return into;
}

/* A small run that must still work after a refusal: each output element is
 * x[i] times the sum of y. */
static int small_run_works(const QProgram* p) {
  const float x[2] = {1, 2}, y[3] = {1, 2, 3};
  float out[2] = {0, 0};
  return run(p, x, 2, y, 3, out, "") == 0 && out[0] == 6 && out[1] == 12;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
/* A producer fused into row sums whose tile, 5 * 10^8 floats of one split
 * level, is far over the kernel stack budget and so lives on the heap as
 * an intermediate of its own, sized by the split, not by the inputs. */
static QProgram* compile_heap_tile(void) {
  QComponent* c =
      q_parse_composition("chain(ij ~ ij | j:500000000 |, ij ~ i | j:500000000 | i j 0 j')");
  QProgram* p = q_compile(c, Cpu);
  q_component_free(c);
  return p;
}

/* In a child, under an address-space limit a little above what it already
 * uses: 2^15 x 2^15 floats (4 GiB) of intermediate cannot be had. */
static void limited_child(const QProgram* p, const QProgram* tiled) {
  const size_t n = (size_t)1 << 15;
  float* x = calloc(n, sizeof(float));
  float* y = calloc(n, sizeof(float));
  float* out = calloc(n, sizeof(float));
  const struct rlimit limit = {(rlim_t)1 << 30, (rlim_t)1 << 30};
  int status = 1;
  if (x != NULL && y != NULL && out != NULL && setrlimit(RLIMIT_AS, &limit) == 0 &&
      run(p, x, n, y, n, out,
          "program needs 4294967296 bytes of intermediates for these inputs, more than this "
          "process can allocate") == -1 &&
      small_run_works(p))
    status = 0;
  /* The heap tile counts like any intermediate: 2 * 10^9 bytes for a 2 x 3
   * matrix. */
  const float m[6] = {1, 2, 3, 4, 5, 6};
  const size_t shape[2] = {2, 3};
  const Tensor in[1] = {{m, shape, 2}};
  float sums[2] = {0, 0};
  const size_t sums_shape[1] = {2};
  TensorMut o[1] = {{sums, sums_shape, 1}};
  if (status == 0 && (q_exec_into(tiled, in, 1, o, 1) != -1 ||
                      !starts_with(q_error(), "program needs 2000000000 bytes of intermediates "
                                              "for these inputs, more than this process can "
                                              "allocate")))
    status = 1;
  if (status != 0) fprintf(stderr, "limited child: %s\n", q_error() ? q_error() : "no message");
  _exit(status);
}
#endif

int main(void) {
  QProgram* p = compile_outer_sum();
  if (p == NULL) {
    FAIL("compile: %s", q_error());
    return check_report();
  }

  /* Shapes alone decide: the refusal comes before any data is read, so a
   * few floats stand in for vectors of 2^33 elements. */
  float few[4] = {0};
  const size_t huge = (size_t)1 << 33;
  CHECK(run(p, few, huge, few, huge, few,
            "program needs more than 18446744073709551615 bytes of intermediates for these "
            "inputs") == -1);

  /* 2^19 x 2^19 floats is 1 TiB, more than this machine has. */
  const size_t big = (size_t)1 << 19;
  float* x = calloc(big, sizeof(float));
  float* out = calloc(big, sizeof(float));
  CHECK(x != NULL && out != NULL);
  if (x != NULL && out != NULL) {
    CHECK(run(p, x, big, x, big, out,
              "program needs 1099511627776 bytes of intermediates for "
              "these inputs, more than the ") == -1);
  }
  free(x);
  free(out);
  CHECK(small_run_works(p));

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  /* Sanitizers reserve more address space than any such limit allows. */
  QProgram* tiled = compile_heap_tile();
  CHECK(tiled != NULL);
  if (tiled == NULL) fprintf(stderr, "compile: %s\n", q_error());
  fflush(NULL);
  const pid_t child = tiled != NULL ? fork() : -1;
  if (child == 0) limited_child(p, tiled);
  int status = 0;
  CHECK(child > 0 && waitpid(child, &status, 0) == child);
  if (WIFSIGNALED(status)) FAIL("limited child ended by signal %d", WTERMSIG(status));
  CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  q_program_free(tiled);
#endif

  q_program_free(p);
  return check_report();
}
