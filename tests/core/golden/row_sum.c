/*
 * Sums each row of a rank-2 float input into a rank-1 output whose length is the input's first
 * extent. count, ranks and shapes describe that single output. exec wraps caller tensors as views,
 * using each tensor's shape as its layout, and passes them to f0 as one-element arrays.
 * alloc_view_mut sizes a heap buffer as sizeof(float) times the layout product and aborts on
 * overflow or allocation failure.
 */
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct { const float* data; const size_t* shape; const size_t rank; } Tensor;
typedef struct { float* data; const size_t* shape; const size_t rank; } TensorMut;
typedef struct { const float* data; const size_t* shape; const size_t* layout; } View;
typedef struct { float* data; const size_t* shape; const size_t* layout; } ViewMut;

static inline ViewMut alloc_view_mut(size_t ndims, const size_t* layout, const size_t* shape) {
  size_t n = sizeof(float);
  for (size_t i = 0; i < ndims; ++i) {
    /* Checks before multiplying so the product cannot wrap; a zero extent skips the division and
       makes the byte count zero. */
    if (layout[i] != 0 && n > SIZE_MAX / layout[i]) {
      fputs("quarn: an intermediate needs more bytes than can be addressed\n", stderr);
      abort();
    }
    n *= layout[i];
  }
  float* data = (float*)malloc(n);
  /* malloc(0) may legitimately return NULL, so NULL is fatal only for a nonzero size. */
  if (data == NULL && n != 0) {
    fprintf(stderr, "quarn: cannot allocate %zu bytes for an intermediate\n", n);
    abort();
  }
  return (ViewMut){ .data = data, .shape = shape, .layout = layout };
}

static inline View as_view(const Tensor* t) {
  /* The layout is the shape itself, so the data is read as dense row-major. */
  return (View){ .data = t->data, .shape = t->shape, .layout = t->shape };
}

static inline ViewMut as_view_mut(const TensorMut* t) {
  return (ViewMut){ .data = t->data, .shape = t->shape, .layout = t->shape };
}

static inline View view_mut_as_view(const ViewMut* t) {
  return (View){ .data = t->data, .shape = t->shape, .layout = t->layout };
}

size_t count(void) {
  return 1;
}

void ranks(size_t* ranks) {
  ranks[0] = 1;
  return;
}

void shapes(const Tensor* inputs, size_t** shapes) {
  /* The caller supplies storage for at least one extent in shapes[0]. */
  shapes[0][0] = inputs[0].shape[0];
  return;
}

void f0(const View* readonlys, ViewMut* writeables) {
  for (size_t i0 = 0; i0 < readonlys[0].shape[0]; ++i0) {
    /* Reset per row, so the output's previous contents never leak into the sum. */
    writeables[0].data[i0] = 0.0f;
    for (size_t i1 = 0; i1 < readonlys[0].shape[1]; ++i1) {
      /* Row-major offset with row stride layout[1]: for shape {2,3}, element (1,2) is at 1*3+2 =
         5. */
      writeables[0].data[i0] = writeables[0].data[i0] + readonlys[0].data[
        i0 * readonlys[0].layout[1] +
        i1
      ];
    }
  }
}

void exec(const Tensor* inputs, TensorMut* outputs) {
  const View in0 = as_view(&inputs[0]);
  ViewMut out0 = as_view_mut(&outputs[0]);
  f0(
    (const View[]){
      in0
    },
    (ViewMut[]){
      out0
    }
  );
  return;
}
