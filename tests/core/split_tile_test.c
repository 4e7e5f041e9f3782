/* Tiles of a fused producer: a tile that fits the kernel stack budget
 * (16 KiB) is a local array, a larger one lives on the heap, so huge split
 * factors neither overflow the stack nor change the numbers. Every case is
 * a producer copy fused into row sums, checked through q_exec and by
 * building the text q_code returns with AddressSanitizer and running it on
 * inputs of exact size. */
#define _POSIX_C_SOURCE 200809L
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quarn.h"
#include "support/asan_run.h"
#include "support/check.h"

/* chain(producer, consumer) run on a rows x cols matrix; `stack_tile` is the
 * declaration the generated kernel must contain, or NULL when the tile must
 * not be on the stack. */
typedef struct {
  const char* producer;
  const char* consumer;
  size_t rows, cols;
  const char* stack_tile;
} Case;

static const Case CASES[] = {
    /* 10^8 floats: once a 400 MB stack array */
    {"ij ~ ij | j:100000000 |", "ij ~ i | j:100000000 | i j 0 j'", 2, 3, NULL},
    /* exactly 16 KiB stays on the stack, one float more does not; 9000
     * columns leave a partial last tile */
    {"ij ~ ij | j:4096 |", "ij ~ i | j:4096 | i j 0 j'", 3, 9000, "float l0_data[4096];"},
    {"ij ~ ij | j:4097 |", "ij ~ i | j:4097 | i j 0 j'", 3, 9000, NULL},
    /* two tile dimensions whose product is over budget */
    {"ij ~ ij | i:64, j:65 |", "ij ~ i | i:64, j:65 | i j 0 i' j'", 130, 200, NULL},
    {"ij ~ ij | i:64, j:64 |", "ij ~ i | i:64, j:64 | i j 0 i' j'", 130, 200,
     "float l0_data[4096];"},
};

/* The input element at (r, c), small integers so that sums are exact; the
 * driver of the generated code gets the same function as text. */
#define ELEMENT_SOURCE                                        \
  "static float element(size_t r, size_t c, size_t cols) {\n" \
  "  return (float)((int)((r * cols + c) % 7) - 3);\n"        \
  "}\n"
static float element(size_t r, size_t c, size_t cols) {
  return (float)((int)((r * cols + c) % 7) - 3);
}

static QComponent* build(const Case* c) {
  QComponent* producer = q_parse(c->producer);
  QComponent* consumer = q_parse(c->consumer);
  QComponent* whole = producer && consumer ? q_chain(producer, consumer) : NULL;
  if (whole == NULL) {
    FAIL("%s | %s: %s", c->producer, c->consumer, q_error());
  }
  q_component_free(producer);
  q_component_free(consumer);
  return whole;
}

static void check_values(const Case* c, const QComponent* component) {
  QProgram* p = q_compile(component, Cpu);
  if (p == NULL) {
    FAIL("compile %s: %s", c->consumer, q_error());
    return;
  }
  float* x = malloc(c->rows * c->cols * sizeof(float));
  for (size_t r = 0; r < c->rows; ++r)
    for (size_t k = 0; k < c->cols; ++k) x[r * c->cols + k] = element(r, k, c->cols);
  const size_t shape[2] = {c->rows, c->cols};
  const Tensor in = {x, shape, 2};
  OutputTensors out = q_exec(p, &in, 1);
  CHECK(out.count == 1);
  if (out.count == 1) {
    CHECK(out.tensors[0].len == c->rows);
    for (size_t r = 0; r < c->rows && r < out.tensors[0].len; ++r) {
      float want = 0.0f;
      for (size_t k = 0; k < c->cols; ++k) want += element(r, k, c->cols);
      if (out.tensors[0].data[r] != want) {
        FAIL("%s: row %zu sums to %g, expected %g", c->consumer, r,
                (double)out.tensors[0].data[r], (double)want);
        break;
      }
    }
  }
  q_outputs_free(out.tensors, out.count);
  free(x);
  q_program_free(p);
}

/* Checks where the tile lives in the generated text, then builds it with
 * AddressSanitizer and a driver that passes heap buffers of exactly the
 * right size and compares the row sums. */
static void check_generated(const Case* c, const QComponent* component, const char* dir,
                            size_t number, int asan) {
  char* code = q_code(component, Cpu);
  if (code == NULL) {
    FAIL("code %s: %s", c->consumer, q_error());
    return;
  }
  if (c->stack_tile != NULL ? strstr(code, c->stack_tile) == NULL
                            : strstr(code, "l0_data[") != NULL) {
    FAIL("%s: the tile is %s the stack", c->consumer,
            c->stack_tile != NULL ? "not on" : "on");
  }
  if (!asan) {
    q_string_free(code);
    return;
  }
  FILE* f = asan_case_open(dir, number, code);
  q_string_free(code);
  if (f == NULL) return;
  fputs("\n" ELEMENT_SOURCE, f);
  fprintf(f,
          "\nint main(void) {\n"
          "  const size_t rows = %zu, cols = %zu;\n"
          "  static const size_t in_shape[] = {%zu, %zu};\n"
          "  static const size_t out_shape[] = {%zu};\n"
          "  float* x = (float*)malloc(rows * cols * sizeof(float));\n"
          "  float* y = (float*)calloc(rows, sizeof(float));\n"
          "  for (size_t r = 0; r < rows; ++r)\n"
          "    for (size_t k = 0; k < cols; ++k) x[r * cols + k] = element(r, k, cols);\n"
          "  const Tensor in = {x, in_shape, 2};\n"
          "  TensorMut out = {y, out_shape, 1};\n"
          "  exec(&in, &out);\n"
          "  int wrong = 0;\n"
          "  for (size_t r = 0; r < rows; ++r) {\n"
          "    float want = 0.0f;\n"
          "    for (size_t k = 0; k < cols; ++k) want += element(r, k, cols);\n"
          "    if (y[r] != want) wrong = 1;\n"
          "  }\n"
          "  free(x);\n"
          "  free(y);\n"
          "  return wrong;\n"
          "}\n",
          c->rows, c->cols, c->rows, c->cols, c->rows);
  asan_case_run(f, dir, number, c->consumer);
}

int main(void) {
  char dir[] = "/tmp/quarn_split_tile_XXXXXX";
  if (mkdtemp(dir) == NULL) {
    fprintf(stderr, "cannot create a scratch directory\n");
    return 1;
  }
  const int asan = asan_available(dir);
  if (!asan)
    fprintf(stderr, "cc cannot build with AddressSanitizer here: generated code not run\n");
  const size_t count = sizeof CASES / sizeof CASES[0];
  for (size_t k = 0; k < count; ++k) {
    QComponent* component = build(&CASES[k]);
    if (component == NULL) continue;
    check_values(&CASES[k], component);
    check_generated(&CASES[k], component, dir, k, asan);
    q_component_free(component);
  }
  asan_cleanup(dir);
  return check_report();
}
