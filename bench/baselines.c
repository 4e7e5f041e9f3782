/*
 * Hand-written C baselines of the quarn benchmark, and the two loops that
 * measure the machine. quarn_bench builds this file at run time with the
 * same command line quarn uses for its generated code
 * (cc -O3 -shared -fPIC ... -lm) and loads it the same way, so both sides
 * get the same compiler, flags and calling convention.
 *
 * Each baseline is the loop nest of one quarn variant written the way a C
 * programmer would write it: flat row-major arrays, reductions into a local
 * accumulator, exp as expf. Matrices are n x m (row i at i * m).
 */
#include <math.h>
#include <stddef.h>
#include <stdlib.h>

/* ------------------------------------------------------------- machine */

/* STREAM triad: two streams read, one written. */
void bench_triad(float* a, const float* b, const float* c, float s, size_t n) {
  for (size_t i = 0; i < n; ++i) a[i] = b[i] + s * c[i];
}

/* Eight dependent multiply-adds per element of an array that stays in the
 * L1 cache: independent across elements, so cc vectorises it and the loop
 * runs at the multiply/add throughput cc -O3 reaches on this machine. */
void bench_madd(float* x, size_t n, size_t reps, float a, float b) {
  for (size_t r = 0; r < reps; ++r) {
    for (size_t i = 0; i < n; ++i) {
      float v = x[i];
      v = v * a + b;
      v = v * a + b;
      v = v * a + b;
      v = v * a + b;
      v = v * a + b;
      v = v * a + b;
      v = v * a + b;
      v = v * a + b;
      x[i] = v;
    }
  }
}

/* ------------------------------------------------------------ workloads */

/* W1, and W8's kernel: c = a * b element-wise. */
void w1_mul(const float* a, const float* b, float* c, size_t n, size_t m) {
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < m; ++j) c[i * m + j] = a[i * m + j] * b[i * m + j];
  }
}

/* W8's four-input kernel: e = a * b + c * d, as quarn runs it unscheduled
 * (three loops, two materialised temporaries). */
void w8_mul_add(const float* a, const float* b, const float* c, const float* d, float* e,
                size_t n, size_t m) {
  float* t0 = malloc(n * m * sizeof(float));
  float* t1 = malloc(n * m * sizeof(float));
  w1_mul(a, b, t0, n, m);
  w1_mul(c, d, t1, n, m);
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < m; ++j) e[i * m + j] = t0[i * m + j] + t1[i * m + j];
  }
  free(t0);
  free(t1);
}

/* W2: row sums, loops i then j. */
void w2_rows(const float* a, float* out, size_t n, size_t m) {
  for (size_t i = 0; i < n; ++i) {
    float s = 0.0f;
    for (size_t j = 0; j < m; ++j) s += a[i * m + j];
    out[i] = s;
  }
}

/* W2 with the row seen as (m / lanes) x lanes: `lanes` partial sums per
 * row (independent, so the loop vectorises), added at the end; m is a
 * multiple of lanes, lanes at most 64. */
void w2_rows_lanes(const float* a, float* out, size_t n, size_t m, size_t lanes) {
  for (size_t i = 0; i < n; ++i) {
    float acc[64] = {0};
    for (size_t j = 0; j < m / lanes; ++j) {
      for (size_t k = 0; k < lanes; ++k) acc[k] += a[i * m + j * lanes + k];
    }
    float s = 0.0f;
    for (size_t k = 0; k < lanes; ++k) s += acc[k];
    out[i] = s;
  }
}

/* W3: column sums, loops j then i (strided reads). */
void w3_cols_ji(const float* a, float* out, size_t n, size_t m) {
  for (size_t j = 0; j < m; ++j) {
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += a[i * m + j];
    out[j] = s;
  }
}

/* W3: column sums, loops i then j (row-wise reads, a vector of sums). */
void w3_cols_ij(const float* a, float* out, size_t n, size_t m) {
  for (size_t j = 0; j < m; ++j) out[j] = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < m; ++j) out[j] += a[i * m + j];
  }
}

/* W4: out[i][j][k] = a[i][j] * b[i][k]; a is n x m, b is n x p. */
void w4_outer(const float* a, const float* b, float* out, size_t n, size_t m, size_t p) {
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < m; ++j) {
      const float x = a[i * m + j];
      for (size_t k = 0; k < p; ++k) out[(i * m + j) * p + k] = x * b[i * p + k];
    }
  }
}

/* W5: a (n x m) times b (m x p), loops i, k, j: one dot product per output. */
void w5_matmul_ikj(const float* a, const float* b, float* out, size_t n, size_t m, size_t p) {
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < p; ++k) {
      float s = 0.0f;
      for (size_t j = 0; j < m; ++j) s += a[i * m + j] * b[j * p + k];
      out[i * p + k] = s;
    }
  }
}

/* W5, loops i, j, k: each a[i][j] scales row j of b into output row i. */
void w5_matmul_ijk(const float* a, const float* b, float* out, size_t n, size_t m, size_t p) {
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < p; ++k) out[i * p + k] = 0.0f;
    for (size_t j = 0; j < m; ++j) {
      const float x = a[i * m + j];
      for (size_t k = 0; k < p; ++k) out[i * p + k] += x * b[j * p + k];
    }
  }
}

/* W6 as five kernels, each a full pass with its result in memory: row
 * maxima, x - max, exp, row sums, division. */
void w6_softmax_separate(const float* x, float* y, size_t n, size_t m) {
  float* mx = malloc(n * sizeof(float));
  float* d = malloc(n * m * sizeof(float));
  float* e = malloc(n * m * sizeof(float));
  float* s = malloc(n * sizeof(float));
  for (size_t i = 0; i < n; ++i) {
    float v = -INFINITY;
    for (size_t k = 0; k < m; ++k) v = fmaxf(v, x[i * m + k]);
    mx[i] = v;
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < m; ++k) d[i * m + k] = x[i * m + k] - mx[i];
  }
  for (size_t i = 0; i < n * m; ++i) e[i] = expf(d[i]);
  for (size_t i = 0; i < n; ++i) {
    float v = 0.0f;
    for (size_t k = 0; k < m; ++k) v += e[i * m + k];
    s[i] = v;
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < m; ++k) y[i * m + k] = e[i * m + k] / s[i];
  }
  free(mx);
  free(d);
  free(e);
  free(s);
}

/* W6 fused per row into two kernels: (max, then exp(x - max) stored) and
 * (sum of the row, then divide); only the exponentials are materialised. */
void w6_softmax_rows(const float* x, float* y, size_t n, size_t m) {
  float* e = malloc(n * m * sizeof(float));
  for (size_t i = 0; i < n; ++i) {
    float v = -INFINITY;
    for (size_t k = 0; k < m; ++k) v = fmaxf(v, x[i * m + k]);
    for (size_t k = 0; k < m; ++k) e[i * m + k] = expf(x[i * m + k] - v);
  }
  for (size_t i = 0; i < n; ++i) {
    float s = 0.0f;
    for (size_t k = 0; k < m; ++k) s += e[i * m + k];
    for (size_t k = 0; k < m; ++k) y[i * m + k] = e[i * m + k] / s;
  }
  free(e);
}

/* W6 in one kernel, three passes per row: maximum, sum of exponentials,
 * then each exponential again divided by the sum. */
void w6_softmax_fused(const float* x, float* y, size_t n, size_t m) {
  for (size_t i = 0; i < n; ++i) {
    float v = -INFINITY;
    for (size_t k = 0; k < m; ++k) v = fmaxf(v, x[i * m + k]);
    float s = 0.0f;
    for (size_t k = 0; k < m; ++k) s += expf(x[i * m + k] - v);
    for (size_t k = 0; k < m; ++k) y[i * m + k] = expf(x[i * m + k] - v) / s;
  }
}

/* W6 online, in quarn's loop nest: per row, the maximum; then one pass with
 * a running maximum and a sum rescaled whenever that maximum grows; then
 * exp(x - max) / sum. (The output pass could use the running maximum and
 * skip the first pass; quarn's program computes the two maxima separately.) */
void w6_softmax_online(const float* x, float* y, size_t n, size_t m) {
  for (size_t i = 0; i < n; ++i) {
    float mx = -INFINITY;
    for (size_t k = 0; k < m; ++k) mx = fmaxf(mx, x[i * m + k]);
    float v = -INFINITY;
    float s = 0.0f;
    for (size_t k = 0; k < m; ++k) {
      const float next = fmaxf(v, x[i * m + k]);
      if (next != v) s *= expf(v - next);
      s += expf(x[i * m + k] - next);
      v = next;
    }
    for (size_t k = 0; k < m; ++k) y[i * m + k] = expf(x[i * m + k] - mx) / s;
  }
}

/* W7: row sums of a * b, the product fused into the sum. */
void w7_product_rows(const float* a, const float* b, float* out, size_t n, size_t m) {
  for (size_t i = 0; i < n; ++i) {
    float s = 0.0f;
    for (size_t j = 0; j < m; ++j) s += a[i * m + j] * b[i * m + j];
    out[i] = s;
  }
}
