/* Calls that do not fit the program: too few inputs, wrong ranks, extents
 * that disagree where the program uses one index letter (also through a
 * chain and a fanout), caller outputs of the wrong shape, missing pointers.
 * Each must fail with its message before any generated code runs; under the
 * sanitizer build none may touch memory outside the caller's tensors. Calls
 * that fit, including extra inputs and empty tensors without data, run as
 * before. */
#include <stdio.h>
#include <string.h>

#include "quarn.h"
#include "support/check.h"

#define COUNT(array) (sizeof(array) / sizeof((array)[0]))

static int streq(const char* a, const char* b) { return a != NULL && b != NULL && strcmp(a, b) == 0; }

static QProgram* compile_parts(const char* first, const char* second,
                               QComponent* (*combine)(const QComponent*, const QComponent*)) {
  QComponent* a = q_parse(first);
  QComponent* c = a;
  if (second != NULL) {
    QComponent* b = q_parse(second);
    c = a != NULL && b != NULL ? combine(a, b) : NULL;
    q_component_free(a);
    q_component_free(b);
  }
  QProgram* p = c != NULL ? q_compile(c, Cpu) : NULL;
  q_component_free(c);
  if (p == NULL) {
    FAIL("compile %s / %s: %s", first, second ? second : "", q_error());
  }
  return p;
}

enum { PRODUCT, SAME, CHAIN, FANOUT, TOTAL, PROGRAMS };

/* Enough data for every tensor below. */
static const float DATA[64] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
static const size_t S34[2] = {3, 4}, S45[2] = {4, 5}, S25[2] = {2, 5}, S32[2] = {3, 2};
static const size_t S52[2] = {5, 2}, S05[2] = {0, 5}, S3[1] = {3}, S5[1] = {5}, S4[1] = {4};
static const size_t S343[3] = {3, 4, 3};

#define T(shape, rank) {DATA, shape, rank}

/* Caller outputs; their data is poisoned and must stay so after a failure. */
static float OUT[64];
static const size_t S345[3] = {3, 4, 5}, S346[3] = {3, 4, 6}, S344[3] = {3, 4, 4};
static const size_t S1[1] = {1};
#define O(shape, rank) {OUT, shape, rank}

typedef struct {
  const char* name;
  int program;
  Tensor inputs[3];
  size_t count;
  TensorMut outputs[2]; /* what the program writes, for q_exec_into */
  const char* message;  /* NULL: the call fits */
  int shapes_fit;       /* q_output_shapes reads no data, so a data check passes there */
} InputCase;

static const InputCase INPUT_CASES[] = {
    {"too few inputs", PRODUCT, {T(S34, 2)}, 1, {O(S345, 3)}, "expected 2 inputs, got 1", 0},
    {"no inputs", PRODUCT, {{0}}, 0, {O(S345, 3)}, "expected 2 inputs, got 0", 0},
    {"rank too low", PRODUCT, {T(S34, 2), T(S4, 1)}, 2, {O(S345, 3)},
     "input 1 has rank 1, expected 2", 0},
    {"rank too high", PRODUCT, {T(S343, 3), T(S45, 2)}, 2, {O(S345, 3)},
     "input 0 has rank 3, expected 2", 0},
    {"inner extents disagree", PRODUCT, {T(S34, 2), T(S25, 2)}, 2, {O(S345, 3)},
     "input 1 dimension 0 is 2 but must equal input 0 dimension 1 (4)", 0},
    {"second dimension disagrees", SAME, {T(S34, 2), T(S32, 2)}, 2, {O(S34, 2)},
     "input 1 dimension 1 is 2 but must equal input 0 dimension 1 (4)", 0},
    {"first disagreement reported", SAME, {T(S34, 2), T(S52, 2)}, 2, {O(S34, 2)},
     "input 1 dimension 0 is 5 but must equal input 0 dimension 0 (3)", 0},
    {"through a chain", CHAIN, {T(S34, 2), T(S5, 1)}, 2, {O(S3, 1)},
     "input 1 dimension 0 is 5 but must equal input 0 dimension 0 (3)", 0},
    {"through a fanout", FANOUT, {T(S34, 2), T(S52, 2)}, 2, {O(S3, 1), O(S345, 3)},
     "input 1 dimension 0 is 5 but must equal input 0 dimension 1 (4)", 0},
    {"null shape", PRODUCT, {{DATA, NULL, 2}, T(S45, 2)}, 2, {O(S345, 3)},
     "input 0 has null shape", 0},
    {"null data", PRODUCT, {T(S34, 2), {NULL, S45, 2}}, 2, {O(S345, 3)},
     "input 1 has null data", 1},
    {"fits", PRODUCT, {T(S34, 2), T(S45, 2)}, 2, {O(S345, 3)}, NULL, 1},
    {"extra inputs are ignored", PRODUCT, {T(S34, 2), T(S45, 2), {NULL, NULL, 7}}, 3,
     {O(S345, 3)}, NULL, 1},
    {"empty tensors without data", SAME, {{NULL, S05, 2}, {NULL, S05, 2}}, 2, {{NULL, S05, 2}},
     NULL, 1},
    {"chain fits", CHAIN, {T(S34, 2), T(S3, 1)}, 2, {O(S3, 1)}, NULL, 1},
    {"fanout fits", FANOUT, {T(S34, 2), T(S45, 2)}, 2, {O(S3, 1), O(S345, 3)}, NULL, 1},
    /* outputs, checked by q_exec_into only */
    {"output extent differs", PRODUCT, {T(S34, 2), T(S45, 2)}, 2, {O(S346, 3)},
     "output 0 has shape [3, 4, 6], expected [3, 4, 5]", -1},
    {"output rank differs", PRODUCT, {T(S34, 2), T(S45, 2)}, 2, {O(S34, 2)},
     "output 0 has shape [3, 4], expected [3, 4, 5]", -1},
    {"second output differs", FANOUT, {T(S34, 2), T(S45, 2)}, 2, {O(S3, 1), O(S344, 3)},
     "output 1 has shape [3, 4, 4], expected [3, 4, 5]", -1},
    {"scalar output given a shape", TOTAL, {T(S34, 2)}, 1, {O(S1, 1)},
     "output 0 has shape [1], expected []", -1},
    {"output null shape", PRODUCT, {T(S34, 2), T(S45, 2)}, 2, {{OUT, NULL, 3}},
     "output 0 has null shape", -1},
    {"output null data", PRODUCT, {T(S34, 2), T(S45, 2)}, 2, {{NULL, S345, 3}},
     "output 0 has null data", -1},
};

static int poisoned(void) {
  for (size_t i = 0; i < COUNT(OUT); ++i) {
    if (OUT[i] != -7) return 0;
  }
  return 1;
}

/* Every case through q_output_shapes, q_exec and q_exec_into; a case whose
 * message concerns the outputs fits the first two. */
static void run_cases(QProgram* const* programs) {
  for (size_t k = 0; k < COUNT(INPUT_CASES); ++k) {
    const InputCase* c = &INPUT_CASES[k];
    QProgram* p = programs[c->program];
    if (p == NULL) continue;
    const int inputs_fit = c->message == NULL || c->shapes_fit < 0;

    size_t extents[2][3] = {{0}};
    size_t* shapes[2] = {extents[0], extents[1]};
    const int shapes_rc = q_output_shapes(p, c->inputs, c->count, shapes);
    if (inputs_fit || c->shapes_fit) {
      if (shapes_rc != 0) fprintf(stderr, "%s: q_output_shapes: %s\n", c->name, q_error());
      CHECK(shapes_rc == 0);
    } else {
      CHECK(shapes_rc == -1 && streq(q_error(), c->message));
    }

    OutputTensors r = q_exec(p, c->inputs, c->count);
    if (inputs_fit) {
      if (r.count == 0) fprintf(stderr, "%s: q_exec: %s\n", c->name, q_error());
      CHECK(r.count == q_output_count(p));
    } else {
      CHECK(r.tensors == NULL && r.count == 0 && streq(q_error(), c->message));
    }
    q_outputs_free(r.tensors, r.count);

    for (size_t i = 0; i < COUNT(OUT); ++i) OUT[i] = -7;
    TensorMut outs[2];
    memcpy(outs, c->outputs, sizeof outs);
    const int rc = q_exec_into(p, c->inputs, c->count, outs, q_output_count(p));
    if (c->message == NULL) {
      if (rc != 0) fprintf(stderr, "%s: q_exec_into: %s\n", c->name, q_error());
      CHECK(rc == 0);
    } else {
      if (!streq(q_error(), c->message)) fprintf(stderr, "%s: got %s\n", c->name, q_error());
      CHECK(rc == -1 && streq(q_error(), c->message) && poisoned());
    }
  }
}

int main(void) {
  QProgram* programs[PROGRAMS] = {
      compile_parts("ij * jk ~ ijk", NULL, NULL),
      compile_parts("ij * ij ~ ij", NULL, NULL),
      compile_parts("ij ~ i", "i * i ~ i", q_chain),
      compile_parts("ij ~ i", "ij * jk ~ ijk", q_fanout),
      compile_parts("ij ~ .", NULL, NULL),
  };
  run_cases(programs);
  for (size_t k = 0; k < PROGRAMS; ++k) q_program_free(programs[k]);
  return check_report();
}
