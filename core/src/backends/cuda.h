// The CUDA backend: builds generated CUDA source into a shared object with
// the CUDA toolkit compiler and loads it as a Program for the GPU, and owns
// the device runtime, a small support library built once per process from
// source embedded here, that allocates, releases and copies float buffers
// in memory both the host and the GPU can address.
//
// A build writes the source to "<tmp>/quarn_cuda_<n>.cu" and runs
//   nvcc -O3 -shared -Xcompiler -fPIC --diag-suppress=177 --cudart=shared
//        <source> -o <tmp>/quarn_cuda_<n>.so
// with the caller's standard streams, where "nvcc" is replaced by the value
// of QUARN_NVCC when that is set (a path, or a name to search for).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/cuda/render.h"
#include "backends/program.h"
#include "ir/component.h"
#include "loader.h"
#include "options.h"
#include "pipeline.h"

namespace q_core::backends::cuda {

// The support library's source, compiled verbatim.
extern const std::string_view SUPPORT_SOURCE;

using AllocFn = float* (*)(std::size_t len);
using FreeFn = void (*)(float* data);
using CopyFn = void (*)(float* dst, const float* src, std::size_t len);

// The loaded support library. Destroying one removes its file (ignoring
// errors) and closes the library; the one stored in the process-wide slot
// is never destroyed.
struct CudaRuntime {
  std::string path;
  AllocFn alloc = nullptr;
  FreeFn free = nullptr;
  CopyFn copy_from_host = nullptr;
  CopyFn copy_to_host = nullptr;
  CopyFn copy = nullptr;  // device to device
  std::optional<loader::Library> library;
  // Whether the CUDA runtime the library links against found a device.
  // Without one every CUDA call of the library would end the process, so
  // the memory exports refuse instead.
  bool device = true;

  CudaRuntime() = default;
  CudaRuntime(CudaRuntime&&) = default;
  CudaRuntime& operator=(CudaRuntime&&) = delete;
  ~CudaRuntime();
};

// A compiled GPU program and the launch geometry of each of its kernels as
// a function of the input shapes, which the library checks before running
// it (the generated code would end the process instead).
struct CudaProgram {
  Program program;
  std::vector<compiler::backends::cuda::KernelGeometry> launches;
  // Whether the CUDA runtime the program links against found a device; the
  // generated code ends the process on its first CUDA call without one.
  bool device = true;
};

// The message for a GPU operation on a machine without a device.
inline constexpr std::string_view NO_DEVICE = "no CUDA device is available";

// Whether the CUDA runtime loaded with `library` reports a device; true
// when the library does not reach a CUDA runtime at all.
bool has_device(const loader::Library& library);

// The compiler pipeline down to CUDA text (pipeline::cuda_text); a lowering
// failure is the debug text of its LowerError, a renderer failure its
// message.
std::expected<std::string, std::string> render(const compiler::ir::component::Component& component);

// The compiler started by build: QUARN_NVCC when it is set and valid UTF-8,
// else "nvcc".
std::string compiler_program();

// Writes `source` to a temporary .cu file, compiles it into a shared object
// and returns that object's path. Failures, as messages: the system error
// text when the source cannot be written or the compiler cannot be started
// (the source then stays), "nvcc failed with status <exit status text>"
// when it fails (the source is removed, the object path left alone).
std::expected<std::string, std::string> build(std::string_view source);

// render (with the launch geometry), build, load, `observer` seeing each
// representation; the program's device is Cuda. Does not build the
// device runtime. With a compile cache (options.cache_dir, else
// QUARN_CACHE_DIR) a hit loads a copy of the cached object instead of
// running nvcc. The device runtime is cached through QUARN_CACHE_DIR only.
std::expected<CudaProgram, std::string> compile(const compiler::ir::component::Component& component,
                                                const Options& options = {},
                                                const compiler::pipeline::Observer& observer = {});

// The process-wide device runtime, built on the first successful call. A
// failed attempt stores nothing, so the next call builds again; once one
// succeeded no call builds again. Two threads finding it absent may both
// build; one result is kept and the other destroyed.
std::expected<std::reference_wrapper<const CudaRuntime>, std::string> runtime();

// The message for the first launch of `program` that cannot run on `inputs`
// (an empty grid or block, too many threads per block, a grid too tall).
std::optional<std::string> check_launches(const CudaProgram& program, const Tensor* inputs);

}  // namespace q_core::backends::cuda
