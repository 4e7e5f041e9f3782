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

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      ++failures;                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                          \
  } while (0)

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
    ++failures;
    fprintf(stderr, "%s | %s: %s\n", c->producer, c->consumer, q_error());
  }
  q_component_free(producer);
  q_component_free(consumer);
  return whole;
}

static void check_values(const Case* c, const QComponent* component) {
  QProgram* p = q_compile(component, Cpu);
  if (p == NULL) {
    ++failures;
    fprintf(stderr, "compile %s: %s\n", c->consumer, q_error());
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
        ++failures;
        fprintf(stderr, "%s: row %zu sums to %g, expected %g\n", c->consumer, r,
                (double)out.tensors[0].data[r], (double)want);
        break;
      }
    }
  }
  q_outputs_free(out.tensors, out.count);
  free(x);
  q_program_free(p);
}

static int run_command(const char* command) {
  return system(command) == 0 ? 0 : -1;
}

/* Whether the local compiler can build and run an AddressSanitizer program. */
static int asan_available(const char* dir) {
  char path[512];
  char command[1536];
  snprintf(path, sizeof path, "%s/probe.c", dir);
  FILE* f = fopen(path, "w");
  if (f == NULL) return 0;
  fputs("int main(void) { return 0; }\n", f);
  fclose(f);
  snprintf(command, sizeof command,
           "cc -fsanitize=address -o %s/probe %s >/dev/null 2>&1 && "
           "ASAN_OPTIONS=detect_leaks=0 %s/probe >/dev/null 2>&1",
           dir, path, dir);
  return run_command(command) == 0;
}

/* Checks where the tile lives in the generated text, then builds it with
 * AddressSanitizer and a driver that passes heap buffers of exactly the
 * right size and compares the row sums. */
static void check_generated(const Case* c, const QComponent* component, const char* dir,
                            size_t number, int asan) {
  char* code = q_code(component, Cpu);
  if (code == NULL) {
    ++failures;
    fprintf(stderr, "code %s: %s\n", c->consumer, q_error());
    return;
  }
  if (c->stack_tile != NULL ? strstr(code, c->stack_tile) == NULL
                            : strstr(code, "l0_data[") != NULL) {
    ++failures;
    fprintf(stderr, "%s: the tile is %s the stack\n", c->consumer,
            c->stack_tile != NULL ? "not on" : "on");
  }
  if (!asan) {
    q_string_free(code);
    return;
  }
  char path[512];
  char command[1536];
  snprintf(path, sizeof path, "%s/case%zu.c", dir, number);
  FILE* f = fopen(path, "w");
  if (f == NULL) {
    ++failures;
    fprintf(stderr, "cannot write %s\n", path);
    q_string_free(code);
    return;
  }
  fputs(code, f);
  q_string_free(code);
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
  fclose(f);
  snprintf(command, sizeof command,
           "cc -fsanitize=address -O1 -g -o %s/case%zu %s -lm && "
           "ASAN_OPTIONS=detect_leaks=0 %s/case%zu >%s/case%zu.out 2>&1",
           dir, number, path, dir, number, dir, number);
  if (run_command(command) != 0) {
    ++failures;
    fprintf(stderr, "%s: the generated code fails under AddressSanitizer (see %s/case%zu.out)\n",
            c->consumer, dir, number);
  }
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
  if (failures == 0) {
    char command[600];
    snprintf(command, sizeof command, "rm -rf %s", dir);
    run_command(command);
  }
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
