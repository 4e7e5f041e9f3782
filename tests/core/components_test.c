/* Component handles through the public header only: boundary queries,
 * boundary errors, null arguments, and ownership of combinator arguments. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "quarn.h"
#include "support/check.h"

/* Value the queries must leave untouched in slots they have no reason to write; has_boundary and
   queries_fail both compare against it. */
#define SENTINEL 0xdeadbeefu

/* Returns false when either string is NULL, so a missing q_error message never counts as a match. */
static int streq(const char* a, const char* b) { return a != NULL && b != NULL && strcmp(a, b) == 0; }

/* Whether `c` has exactly `n` inputs with `states` and `outputs` outputs;
 * also checks that no state is written past the input count. */
static int has_boundary(const QComponent* c, size_t n, const uint32_t* states, size_t outputs) {
  size_t inputs = 0;
  size_t outs = 0;
  uint32_t got[8];
  size_t i;
  /* Every slot starts as the sentinel, so the check on got[n] afterwards shows whether the states
     query wrote past the input count. */
  for (i = 0; i < 8; ++i) got[i] = SENTINEL;
  /* Rejects n of 8 or more, since got must keep at least one slot beyond the n states for the
     sentinel check. */
  if (q_component_input_count(c, &inputs) != 0 || inputs != n || n >= 8) return 0;
  if (q_component_output_count(c, &outs) != 0 || outs != outputs) return 0;
  if (q_component_input_states(c, got) != 0) return 0;
  for (i = 0; i < n; ++i) {
    if (got[i] != states[i]) return 0;
  }
  return got[n] == SENTINEL;
}

/* Whether all three queries fail on `c` with `message`, writing nothing. */
static int queries_fail(const QComponent* c, const char* message) {
  /* Starting values the failing queries must not overwrite; only states[0] is compared later,
     since a failure should write no state at all. */
  size_t count = 77;
  uint32_t states[4] = {SENTINEL, SENTINEL, SENTINEL, SENTINEL};
  if (q_component_input_count(c, &count) != -1 || !streq(q_error(), message)) return 0;
  if (q_component_output_count(c, &count) != -1 || !streq(q_error(), message)) return 0;
  if (q_component_input_states(c, states) != -1 || !streq(q_error(), message)) return 0;
  return count == 77 && states[0] == SENTINEL;
}

static void test_counts_and_states(void) {
  static const uint32_t F = Q_INPUT_FREE, B = Q_INPUT_BOUND;
  QComponent* id = q_identity();
  QComponent* unary = q_parse("ab ~ a");
  QComponent* binary = q_parse("ab * bc ~ abc");
  /* Pairing identity with itself gives two inputs and two outputs, which the "chain keeps extra
     outputs" case relies on. */
  QComponent* two = q_pair(id, id);
  /* Binds input 0 of the two-input product; the count stays 2, with states {B, F}. */
  QComponent* bound = q_bind_input(binary, 0);

  struct {
    const char* name;
    QComponent* c;
    size_t n;
    uint32_t states[4];
    size_t outputs;
  } cases[] = {
      {"identity", q_identity(), 1, {F}, 1},
      {"parsed", q_parse("ab * bc ~ abc"), 2, {F, F}, 1},
      {"pair", q_pair(id, binary), 3, {F, F, F}, 2},
      {"chain", q_chain(unary, binary), 2, {F, F}, 1},
      {"chain keeps extra outputs", q_chain(two, unary), 2, {F, F}, 2},
      {"chain skips bound", q_chain(unary, bound), 2, {F, B}, 1},
      {"compose", q_compose(binary, unary), 2, {F, F}, 1},
      {"fanout", q_fanout(binary, binary), 2, {F, F}, 2},
      {"fanout shares only free", q_fanout(bound, binary), 3, {B, F, F}, 2},
      {"swap", q_swap(bound), 2, {B, F}, 1},
      {"bound still counts", q_bind_input(binary, 1), 2, {F, B}, 1},
  };
  size_t i;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* A NULL case result is reported as a failure and then freed, which is harmless because
       q_component_free accepts NULL. */
    if (cases[i].c == NULL || !has_boundary(cases[i].c, cases[i].n, cases[i].states, cases[i].outputs)) {
      FAIL("boundary case failed: %s", cases[i].name);
    }
    q_component_free(cases[i].c);
  }
  /* The building blocks are released only after all cases are checked and freed. */
  q_component_free(id);
  q_component_free(unary);
  q_component_free(binary);
  q_component_free(two);
  q_component_free(bound);
}

static void test_boundary_errors(void) {
  QComponent* c = q_parse("ab * bc ~ abc");
  /* Index 5 is out of range for a two-input component; construction still returns a handle, and
     the error appears only when it is queried. */
  QComponent* far = q_bind_input(c, 5); /* accepted here, rejected by the queries */
  QComponent* once = q_bind_input(c, 0);
  QComponent* twice = q_bind_input(once, 0);
  /* Both children are invalid; the expected message shows that the left child's error is the one
     reported. */
  QComponent* inner = q_pair(far, twice);
  CHECK(far != NULL && twice != NULL);
  CHECK(queries_fail(far, "cannot bind nonexistent input 5"));
  CHECK(queries_fail(twice, "input 0 is already bound"));
  CHECK(queries_fail(inner, "cannot bind nonexistent input 5")); /* first child wins */
  q_component_free(c);
  q_component_free(far);
  q_component_free(once);
  q_component_free(twice);
  q_component_free(inner);
}

typedef QComponent* (*Combinator)(const QComponent*, const QComponent*);

static void test_null_arguments(void) {
  /* All four binary combinators share the same messages; the left argument is checked first, so
     (NULL, NULL) reports the left one. */
  static const Combinator combinators[] = {q_pair, q_chain, q_fanout, q_compose};
  QComponent* c = q_identity();
  size_t count = 77;
  uint32_t states[1] = {SENTINEL};
  size_t i;
  for (i = 0; i < 4; ++i) {
    CHECK(combinators[i](NULL, NULL) == NULL);
    CHECK(streq(q_error(), "null left component"));
    CHECK(combinators[i](NULL, c) == NULL);
    CHECK(streq(q_error(), "null left component"));
    CHECK(combinators[i](c, NULL) == NULL);
    CHECK(streq(q_error(), "null right component"));
  }
  CHECK(q_swap(NULL) == NULL);
  CHECK(streq(q_error(), "null component"));
  CHECK(q_bind_input(NULL, 0) == NULL);
  CHECK(streq(q_error(), "null component"));

  /* The component is tested before the result pointer. */
  CHECK(q_component_input_count(NULL, NULL) == -1);
  CHECK(streq(q_error(), "null component"));
  CHECK(q_component_output_count(NULL, &count) == -1);
  CHECK(streq(q_error(), "null component"));
  CHECK(q_component_input_states(NULL, states) == -1);
  CHECK(streq(q_error(), "null component"));
  /* With a valid component, each NULL result pointer gets its own message. */
  CHECK(q_component_input_count(c, NULL) == -1);
  CHECK(streq(q_error(), "null input count output"));
  CHECK(q_component_output_count(c, NULL) == -1);
  CHECK(streq(q_error(), "null output count output"));
  CHECK(q_component_input_states(c, NULL) == -1);
  CHECK(streq(q_error(), "null input states"));
  /* None of the failed queries above wrote through the pointers they were given. */
  CHECK(count == 77 && states[0] == SENTINEL);
  q_component_free(c);
}

static void test_ownership(void) {
  static const uint32_t free2[] = {Q_INPUT_FREE, Q_INPUT_FREE};
  static const uint32_t bound_first[] = {Q_INPUT_BOUND, Q_INPUT_FREE};
  static const Combinator combinators[] = {q_pair, q_chain, q_fanout, q_compose};
  size_t i;

  /* Releasing the arguments right after the call leaves every result valid. */
  for (i = 0; i < 4; ++i) {
    QComponent* left = q_parse("ab * bc ~ abc");
    QComponent* right = q_parse("abc ~ ac");
    /* The result is queried only after both arguments are released, so it must not depend on their
       handles. */
    QComponent* result = combinators[i](left, right);
    q_component_free(left);
    q_component_free(right);
    CHECK(result != NULL);
    {
      size_t n = 0;
      /* Only a lower bound is checked, because the exact input count differs from one combinator
         to another. */
      CHECK(q_component_input_count(result, &n) == 0 && n >= 2);
    }
    q_component_free(result);
  }

  /* A handle combined with itself, and results built from results. */
  {
    QComponent* c = q_parse("a * a ~ a");
    /* The same handle serves as both arguments, and the result is then combined again with c. */
    QComponent* self = q_fanout(c, c);
    QComponent* outer = q_chain(self, c);
    q_component_free(self);
    q_component_free(c);
    CHECK(has_boundary(outer, 2, free2, 1));
    q_component_free(outer);
  }

  /* Copies are independent: binding an input of a copy leaves the original
   * unbound, and each survives the release of the other. */
  {
    QComponent* c = q_parse("a * a ~ a");
    /* Binding works on a copy: c must still report two free inputs. */
    QComponent* bound = q_bind_input(c, 0);
    /* Swapping a component whose first input is bound still yields {B, F}, the same as bound. */
    QComponent* swapped = q_swap(bound);
    CHECK(has_boundary(c, 2, free2, 1));
    q_component_free(c);
    CHECK(has_boundary(bound, 2, bound_first, 1));
    q_component_free(bound);
    CHECK(has_boundary(swapped, 2, bound_first, 1));
    q_component_free(swapped);
  }

  /* Freeing NULL must be accepted without effect. */
  q_component_free(NULL);
}

int main(void) {
  test_counts_and_states();
  test_boundary_errors();
  test_null_arguments();
  test_ownership();
  return check_report();
}
