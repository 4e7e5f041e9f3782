/* Deeply nested components through the public header only. Every walk over
 * a component tree recurses once per level, so the combinators refuse to
 * nest beyond 1000 levels, and compiling refuses more than 256 expressions
 * feeding one another (a run the stage lowering and kernel emission recurse
 * along, however shallow the tree that wires it). Both end with a message,
 * not a stack overflow. */
#include <stdio.h>
#include <string.h>

#include "quarn.h"
#include "support/check.h"

static const char* const TOO_DEEP = "component nesting exceeds 1000 levels";
static const char* const TOO_LONG =
    "LowerError { message: \"expr 256: more than 256 expressions feed one another in a row up to "
    "this one; compile the program in parts of at most 256 and run them one after the other\" }";

static int streq(const char* a, const char* b) {
  return a != NULL && b != NULL && strcmp(a, b) == 0;
}

/* chain(acc, leaf) until 100000 levels or the first refusal; returns the
 * deepest component built and sets *levels to its depth. */
static QComponent* nest_chains(const char* leaf_text, size_t* levels) {
  QComponent* leaf = q_parse(leaf_text);
  QComponent* acc = q_parse(leaf_text);
  *levels = 1;
  while (*levels < 100000) {
    QComponent* next = q_chain(acc, leaf);
    if (next == NULL) break;
    q_component_free(acc);
    acc = next;
    ++*levels;
  }
  q_component_free(leaf);
  return acc;
}

/* A chain nested 100000 deep stops at 1000 levels; the deepest tree is still
 * a working handle, and every combinator refuses to nest it further, on
 * either side. */
static void test_nesting_stops_at_the_limit(void) {
  size_t levels = 0;
  QComponent* deep = nest_chains("i ~ i", &levels);
  CHECK(levels == 1000);
  CHECK(streq(q_error(), TOO_DEEP));

  size_t count = 0;
  CHECK(q_component_input_count(deep, &count) == 0 && count == 1);
  CHECK(q_component_output_count(deep, &count) == 0 && count == 1);
  /* 1000 expressions in a row are too many to compile. */
  CHECK(q_code(deep, Cpu) == NULL && streq(q_error(), TOO_LONG));
  CHECK(q_compile(deep, Cpu) == NULL && streq(q_error(), TOO_LONG));

  QComponent* id = q_identity();
  QComponent* refused[] = {
      q_chain(id, deep),   q_pair(deep, id), q_pair(id, deep),      q_fanout(deep, id),
      q_compose(id, deep), q_swap(deep),     q_bind_input(deep, 0),
  };
  for (size_t k = 0; k < sizeof refused / sizeof refused[0]; ++k) {
    if (refused[k] != NULL || !streq(q_error(), TOO_DEEP)) {
      FAIL("combinator %zu nested a 1000-level component: %s", k, q_error());
    }
  }
  /* One level less nests once more. */
  QComponent* swapped = q_swap(id);
  for (size_t k = 2; k < 999 && swapped != NULL; ++k) {
    QComponent* next = q_swap(swapped);
    q_component_free(swapped);
    swapped = next;
  }
  QComponent* top = swapped != NULL ? q_swap(swapped) : NULL;
  CHECK(top != NULL);
  CHECK(top != NULL && q_swap(top) == NULL && streq(q_error(), TOO_DEEP));
  q_component_free(top);
  q_component_free(swapped);
  q_component_free(id);
  q_component_free(deep);
}

/* `count` copies of `text` chained in a shallow tree: blocks of 1, 2, 4, ...
 * copies by doubling, one block per set bit of `count`. */
static QComponent* balanced_run(const char* text, size_t count) {
  QComponent* result = q_identity();
  QComponent* block = q_parse(text);
  for (size_t bit = 1; bit <= count; bit <<= 1) {
    if (count & bit) {
      QComponent* next = q_chain(result, block);
      q_component_free(result);
      result = next;
    }
    QComponent* doubled = q_chain(block, block);
    q_component_free(block);
    block = doubled;
  }
  q_component_free(block);
  return result;
}

/* The run limit counts expressions, not tree levels: 256 fused copies in a
 * tree ten levels deep compile (one kernel, emitted 256 levels deep) and
 * run; 257 are refused. */
static void test_expression_runs(void) {
  static const char* const FUSED = "i ~ i | | i 0";
  QComponent* head = q_parse("i ~ i");
  QComponent* fits_tail = balanced_run(FUSED, 255);
  QComponent* long_tail = balanced_run(FUSED, 256);
  QComponent* fits = q_chain(head, fits_tail);
  QComponent* too_long = q_chain(head, long_tail);
  CHECK(fits != NULL && too_long != NULL);

  QProgram* p = q_compile(fits, Cpu);
  CHECK(p != NULL);
  if (p != NULL) {
    float x[3] = {1.5f, -2.0f, 4.0f};
    const size_t shape[1] = {3};
    const Tensor in = {x, shape, 1};
    OutputTensors out = q_exec(p, &in, 1);
    CHECK(out.count == 1 && out.tensors[0].len == 3);
    if (out.count == 1 && out.tensors[0].len == 3)
      CHECK(memcmp(out.tensors[0].data, x, sizeof x) == 0);
    q_outputs_free(out.tensors, out.count);
    q_program_free(p);
  } else {
    fprintf(stderr, "compiling 256 expressions: %s\n", q_error());
  }
  CHECK(q_code(too_long, Cpu) == NULL && streq(q_error(), TOO_LONG));

  q_component_free(head);
  q_component_free(fits_tail);
  q_component_free(long_tail);
  q_component_free(fits);
  q_component_free(too_long);
}

int main(void) {
  test_nesting_stops_at_the_limit();
  test_expression_runs();
  return check_report();
}
