#include <cuda_runtime.h>
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

typedef struct { const float* data; const size_t* shape; const size_t rank; } Tensor;
typedef struct { float* data; const size_t* shape; const size_t rank; } TensorMut;
typedef struct { const float* data; const size_t* shape; const size_t* layout; } View;
typedef struct { float* data; const size_t* shape; const size_t* layout; } ViewMut;

#define CUDA_CHECK(expr) do { cudaError_t err__ = (expr); if (err__ != cudaSuccess) abort(); } while (0)

static size_t intermediate_bytes(size_t ndims, const size_t* layout) {
  size_t n = sizeof(float);
  for (size_t i = 0; i < ndims; ++i) {
    if (layout[i] != 0 && n > SIZE_MAX / layout[i]) {
      fputs("quarn: an intermediate needs more bytes than can be addressed\n", stderr);
      abort();
    }
    n *= layout[i];
  }
  return n;
}

static size_t* copy_size_array(size_t n, const size_t* src) {
  if (n == 0) return NULL;
  size_t* dst = NULL;
  CUDA_CHECK(cudaMalloc((void**)&dst, n * sizeof(size_t)));
  CUDA_CHECK(cudaMemcpy(dst, src, n * sizeof(size_t), cudaMemcpyHostToDevice));
  return dst;
}

static View as_device_view(const Tensor* t) {
  size_t* shape = copy_size_array(t->rank, t->shape);
  return (View){ .data = t->data, .shape = shape, .layout = shape };
}

static ViewMut as_device_view_mut(const TensorMut* t) {
  size_t* shape = copy_size_array(t->rank, t->shape);
  return (ViewMut){ .data = t->data, .shape = shape, .layout = shape };
}

static ViewMut alloc_view_mut(size_t ndims, const size_t* layout, const size_t* shape) {
  size_t n = intermediate_bytes(ndims, layout);
  float* data = NULL;
  if (cudaMalloc((void**)&data, n) != cudaSuccess) {
    fprintf(stderr, "quarn: cannot allocate %zu bytes of device memory for an intermediate\n", n);
    abort();
  }
  return (ViewMut){ .data = data, .shape = copy_size_array(ndims, shape), .layout = copy_size_array(ndims, layout) };
}

static void free_view_meta(View view) {
  CUDA_CHECK(cudaFree((void*)view.shape));
}

static void free_view_mut_meta(ViewMut view) {
  CUDA_CHECK(cudaFree((void*)view.shape));
  if (view.layout != view.shape) CUDA_CHECK(cudaFree((void*)view.layout));
}

static void free_view_mut(ViewMut view) {
  CUDA_CHECK(cudaFree(view.data));
  CUDA_CHECK(cudaFree((void*)view.shape));
  if (view.layout != view.shape) CUDA_CHECK(cudaFree((void*)view.layout));
}

static View view_mut_as_view(const ViewMut* t) {
  return (View){ .data = t->data, .shape = t->shape, .layout = t->layout };
}

extern "C" size_t count(void) {
  return 1;
}

extern "C" void ranks(size_t* ranks) {
  ranks[0] = 1;
  return;
}

extern "C" void shapes(const Tensor* inputs, size_t** shapes) {
  shapes[0][0] = inputs[0].shape[0];
  return;
}

static __global__ void f0(const View* readonlys, ViewMut* writeables) {
  const size_t i0 = threadIdx.x;
  writeables[0].data[i0] = 0.0f;
  for (size_t i1 = 0; i1 < readonlys[0].shape[1]; ++i1) {
    writeables[0].data[i0] = writeables[0].data[i0] + readonlys[0].data[(i0) * readonlys[0].layout[1] + i1];
  }
}

extern "C" void exec(const Tensor* inputs, TensorMut* outputs) {
  View in0 = as_device_view(&inputs[0]);
  ViewMut out0 = as_device_view_mut(&outputs[0]);
  View* f0_reads = NULL;
  ViewMut* f0_writes = NULL;
  View f0_reads_host[1];
  ViewMut f0_writes_host[1];
  f0_reads_host[0] = in0;
  f0_writes_host[0] = out0;
  CUDA_CHECK(cudaMalloc((void**)&f0_reads, 1 * sizeof(View)));
  CUDA_CHECK(cudaMemcpy(f0_reads, f0_reads_host, 1 * sizeof(View), cudaMemcpyHostToDevice));
  CUDA_CHECK(cudaMalloc((void**)&f0_writes, 1 * sizeof(ViewMut)));
  CUDA_CHECK(cudaMemcpy(f0_writes, f0_writes_host, 1 * sizeof(ViewMut), cudaMemcpyHostToDevice));
  dim3 f0_grid(1, 1, 1);
  dim3 f0_block(inputs[0].shape[0], 1, 1);
  if (inputs[0].shape[0] > 1024) abort();
  f0<<<f0_grid, f0_block>>>(f0_reads, f0_writes);
  CUDA_CHECK(cudaGetLastError());
  CUDA_CHECK(cudaDeviceSynchronize());
  CUDA_CHECK(cudaFree(f0_reads));
  CUDA_CHECK(cudaFree(f0_writes));
  CUDA_CHECK(cudaDeviceSynchronize());
  free_view_mut_meta(out0);
  free_view_meta(in0);
  return;
}
