// A host stand-in for the part of the CUDA runtime that generated CUDA text
// and the library's support source use, so that tests can build that text
// with the host C++ compiler (through the `nvcc` script beside this file)
// and run it without a GPU. Device memory is host memory; a launch runs the
// kernel once for every thread of every block, after the checks a real
// launch makes. It shows whether kernels index, guard and compute as the
// CPU backend does.
//
// By default the GPU threads run one after another. Built with
// QUARN_EMU_THREADS defined, they are dealt round-robin to a few OS
// threads that run at once with no ordering between them, as GPU threads
// have none without a barrier; under ThreadSanitizer any element two GPU
// threads both touch, one of them writing, is then reported as a race.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#ifdef QUARN_EMU_THREADS
#include <thread>
#include <vector>
#endif

#define __global__
#define __device__
#define __host__

typedef enum {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorInvalidConfiguration = 9
} cudaError_t;
typedef enum {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
} cudaMemcpyKind;

struct dim3 {
  unsigned x, y, z;
  dim3(unsigned x_ = 1, unsigned y_ = 1, unsigned z_ = 1) : x(x_), y(y_), z(z_) {}
};
typedef dim3 uint3;

// The launch coordinates are per OS thread only when GPU threads run on
// several of them. Serially they are plain statics: a module loaded with
// dlopen then has no thread-local storage, which LeakSanitizer's scan of
// dynamically allocated TLS blocks has been seen to crash on at exit.
#ifdef QUARN_EMU_THREADS
#define QUARN_EMU_PER_THREAD thread_local
#else
#define QUARN_EMU_PER_THREAD
#endif
static QUARN_EMU_PER_THREAD uint3 threadIdx, blockIdx, blockDim, gridDim;
static QUARN_EMU_PER_THREAD cudaError_t quarn_emu_last_error = cudaSuccess;

// Fresh device memory holds 0xff bytes (NaN as floats), so that code which
// reads an element before writing it shows in the results. A request for 0
// bytes fails, the strictest reading of CUDA's rules (cudaMallocManaged
// refuses it): the library and the code it generates never make one.
//
// The device's memory: QUARN_EMU_DEVICE_MEMORY bytes (unset: 16 GiB),
// reported free and total by cudaMemGetInfo, which the library asks before
// a run; an allocation above QUARN_EMU_ALLOC_LIMIT bytes fails, so a
// request the library let through can still fail, as when another process
// took the memory in between.
static inline size_t quarn_emu_bytes(const char* name, size_t unset) {
  const char* text = getenv(name);
  return text == NULL ? unset : (size_t)strtoull(text, NULL, 10);
}

extern "C" __attribute__((visibility("default"))) cudaError_t cudaMemGetInfo(size_t* free,
                                                                             size_t* total) {
  const size_t bytes = quarn_emu_bytes("QUARN_EMU_DEVICE_MEMORY", (size_t)16 << 30);
  if (free == NULL || total == NULL) return cudaErrorInvalidValue;
  *free = bytes;
  *total = bytes;
  return cudaSuccess;
}

static inline cudaError_t quarn_emu_alloc(void** ptr, size_t size) {
  if (ptr == NULL || size == 0) return cudaErrorInvalidValue;
  if (size > quarn_emu_bytes("QUARN_EMU_ALLOC_LIMIT", SIZE_MAX)) return cudaErrorInvalidValue;
  *ptr = malloc(size);
  if (*ptr == NULL) return cudaErrorInvalidValue;
  memset(*ptr, 0xff, size);
  return cudaSuccess;
}

static inline cudaError_t cudaMalloc(void** ptr, size_t size) {
  return quarn_emu_alloc(ptr, size);
}
static inline cudaError_t cudaMallocManaged(void** ptr, size_t size, unsigned = 1) {
  return quarn_emu_alloc(ptr, size);
}
static inline cudaError_t cudaFree(void* ptr) {
  free(ptr);
  return cudaSuccess;
}
static inline cudaError_t cudaMemcpy(void* dst, const void* src, size_t size, cudaMemcpyKind) {
  if (size != 0) memmove(dst, src, size);
  return cudaSuccess;
}
static inline cudaError_t cudaDeviceSynchronize(void) {
  return cudaSuccess;
}
static inline cudaError_t cudaGetLastError(void) {
  cudaError_t error = quarn_emu_last_error;
  quarn_emu_last_error = cudaSuccess;
  return error;
}

// `kernel<<<grid, block>>>(args...)`, as the script rewrites it. A
// configuration a GPU refuses (an empty or over-large block, an empty grid,
// grid dimensions y or z above 65535) runs nothing and sets the error that
// cudaGetLastError returns, as on a GPU.
template <class... Params, class... Args>
void quarn_emu_launch(void (*kernel)(Params...), dim3 grid, dim3 block, Args... args) {
  const unsigned long long lanes = 1ull * block.x * block.y * block.z;
  if (lanes == 0 || lanes > 1024 || block.z > 64 || grid.x == 0 || grid.y == 0 || grid.z == 0 ||
      grid.y > 65535 || grid.z > 65535) {
    quarn_emu_last_error = cudaErrorInvalidConfiguration;
    return;
  }
  // GPU thread `n` of the launch, numbered x fastest, threads within blocks.
  const unsigned long long total = lanes * grid.x * grid.y * grid.z;
  auto run = [=](unsigned long long n) {
    gridDim = grid;
    blockDim = block;
    const unsigned long long lane = n % lanes, group = n / lanes;
    threadIdx = dim3(lane % block.x, lane / block.x % block.y, lane / block.x / block.y);
    blockIdx = dim3(group % grid.x, group / grid.x % grid.y, group / grid.x / grid.y);
    kernel(args...);
  };
#ifdef QUARN_EMU_THREADS
  const unsigned workers = total < 4 ? unsigned(total) : 4;
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; ++w)
    pool.emplace_back([=] {
      for (unsigned long long n = w; n < total; n += workers) run(n);
    });
  for (std::thread& t : pool) t.join();
#else
  for (unsigned long long n = 0; n < total; ++n) run(n);
#endif
}
