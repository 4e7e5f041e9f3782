/*
 * Turns generated CUDA source into loaded programs by running nvcc through the compile cache. It
 * also builds, once per process, a support runtime of allocation and copy routines from
 * SUPPORT_SOURCE. Both builds share nvcc_arguments and recipe_for, so a cache key and the real
 * command line always agree. The runtime is published through the atomic RUNTIME: a fully resolved
 * CudaRuntime is stored by compare-and-swap and read with acquire loads, so readers always see its
 * fields set.
 */
#include "backends/cuda.h"

#include <unistd.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "backends/cache.h"
#include "lib.h"
#include "pipeline.h"

namespace q_core::backends::cuda {

namespace renderer = compiler::backends::cuda;

// Each function aborts the process on any CUDA error through CUDA_CHECK, and extern "C" keeps the
// names unmangled so load_runtime finds them by these exact strings. Buffers come from
// cudaMallocManaged, so both host and GPU can address them.
const std::string_view SUPPORT_SOURCE =
    "#include <cuda_runtime.h>\n"
    "#include <stddef.h>\n"
    "#include <stdlib.h>\n"
    "\n"
    "#define CUDA_CHECK(expr) do { cudaError_t err__ = (expr); if (err__ != cudaSuccess) "
    "abort(); } while (0)\n"
    "\n"
    "extern \"C\" float* q_cuda_tensor_alloc(size_t len) {\n"
    "  float* data = NULL;\n"
    "  CUDA_CHECK(cudaMallocManaged((void**)&data, len * sizeof(float)));\n"
    "  return data;\n"
    "}\n"
    "\n"
    "extern \"C\" void q_cuda_tensor_free(float* data) {\n"
    "  CUDA_CHECK(cudaFree(data));\n"
    "}\n"
    "\n"
    "extern \"C\" void q_cuda_tensor_copy_from_host(float* dst, const float* src, size_t len) {\n"
    "  CUDA_CHECK(cudaMemcpy(dst, src, len * sizeof(float), cudaMemcpyHostToDevice));\n"
    "}\n"
    "\n"
    "extern \"C\" void q_cuda_tensor_copy_to_host(float* dst, const float* src, size_t len) {\n"
    "  CUDA_CHECK(cudaMemcpy(dst, src, len * sizeof(float), cudaMemcpyDeviceToHost));\n"
    "}\n"
    "\n"
    "extern \"C\" void q_cuda_tensor_copy(float* dst, const float* src, size_t len) {\n"
    "  CUDA_CHECK(cudaMemcpy(dst, src, len * sizeof(float), cudaMemcpyDeviceToDevice));\n"
    "}\n";

namespace {

// The one device runtime of the process; set once, never replaced.
std::atomic<const CudaRuntime*> RUNTIME{nullptr};

// A lookup error is passed through unchanged. A symbol found with a null address is reported with
// the loader's pending error text, or "symbol <name> is null" when that text is empty.
template <class Fn>
std::expected<Fn, std::string> resolve(const loader::Library& library, const char* name) {
  auto address = library.symbol(name);
  if (!address) return std::unexpected(std::move(address.error()));
  if (*address == nullptr) {
    std::string text = loader::dlerror_string();
    return std::unexpected(text.empty() ? fmt::format("symbol {} is null", name) : text);
  }
  return reinterpret_cast<Fn>(*address);
}

// The arguments of nvcc for a build of `source` into `library`: the one
// place that says them, for the build and for the compile cache's key.
std::vector<std::string> nvcc_arguments(std::string_view source, std::string_view library) {
  // --cudart=shared makes the CUDA runtime a shared dependency of the built library, which
  // has_device relies on when looking through the library's handle.
  return {"-O3",
          "-shared",
          "-Xcompiler",
          "-fPIC",
          "--diag-suppress=177",
          "--cudart=shared",
          std::string(source),
          "-o",
          std::string(library)};
}

// What the compile cache keys a build of `source` on.
cache::Recipe recipe_for(std::string_view source) {
  // The arguments carry cache::kSourceSlot and cache::kObjectSlot rather than temporary paths, so
  // builds of the same text with the same compiler and flags share a key, while a different
  // QUARN_NVCC changes it.
  return {
      .device = Device::Cuda,
      .compiler = compiler_program(),
      .arguments = nvcc_arguments(cache::kSourceSlot, cache::kObjectSlot),
      .text = source,
      .file_prefix = "quarn_cuda_",
  };
}

}  // namespace

bool has_device(const loader::Library& library) {
  // The runtime is a dependency of the library, so a lookup through the
  // library's handle finds it. Asking it does not need a device.
  auto address = library.symbol("cudaGetDeviceCount");
  // A missing or null cudaGetDeviceCount is treated as having a device, so a library that does not
  // reach a CUDA runtime is never refused.
  if (!address || *address == nullptr) return true;
  using DeviceCountFn = int (*)(int* count);
  int count = 0;
  // Reports a device only when the call returns 0 (cudaSuccess) and the count is at least one.
  return reinterpret_cast<DeviceCountFn>(*address)(&count) == 0 && count > 0;
}

CudaRuntime::~CudaRuntime() {
  // An empty path keeps the file; load_runtime clears the path on failure for exactly this reason.
  // The file is unlinked before the library is closed.
  if (!path.empty()) ::unlink(path.c_str());
  library.reset();
}

std::expected<std::string, std::string> render(
    const compiler::ir::component::Component& component) {
  auto text = compiler::pipeline::cuda_text(component, false);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::move(text->text);
}

std::string compiler_program() {
  const char* value = std::getenv("QUARN_NVCC");
  // A value that is not valid UTF-8 is ignored and "nvcc" is used.
  if (value != nullptr && lib::is_valid_utf8(value)) return value;
  return "nvcc";
}

std::expected<std::string, std::string> build(std::string_view source) {
  auto files = create_source_file("quarn_cuda_", "cu", source);
  if (!files) return std::unexpected(std::move(files.error()));
  // If the compiler cannot be started, this returns early and the source file stays on disk.
  auto status = run_child(compiler_program(), nvcc_arguments(files->source, files->library));
  if (!status) return std::unexpected(std::move(status.error()));
  ::unlink(files->source.c_str());
  // The source was already removed whatever the outcome; a non-zero exit or death by a signal is a
  // failure.
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected(fmt::format("nvcc failed with status {}", exit_status_text(*status)));
  }
  // Refuses a symbolic link that appeared at the object's name while the compiler ran, so no other
  // file is loaded.
  if (auto refused = refuse_symlink(files->library); !refused)
    return std::unexpected(std::move(refused.error()));
  return std::move(files->library);
}

std::expected<CudaProgram, std::string> compile(const compiler::ir::component::Component& component,
                                                const Options& options,
                                                const compiler::pipeline::Observer& observer) {
  // Passing true also returns launch geometry; render passes false and keeps only the text.
  auto rendered = compiler::pipeline::cuda_text(component, true, observer);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  const std::string& text = rendered->text;
  // build runs only on a cache miss (or without a cache); load_program loads the resulting path in
  // either case.
  auto program = cache::build_cached(
      cache::directory_for(options.cache_dir), recipe_for(text), [&] { return build(text); },
      [](std::string path) { return load_program(std::move(path), Device::Cuda); });
  if (!program) return std::unexpected(std::move(program.error()));
  // Loaded (and kept by the cache when there is one): the file is not needed.
  program->remove_file();
  // Asked only after loading, through the program's own library handle.
  const bool device = has_device(program->library());
  return CudaProgram{std::move(*program), std::move(rendered->launches), device};
}

namespace {

// The support library at `path`, opened with its exports resolved. On
// failure the file stays on disk; only the handle is closed.
std::expected<std::unique_ptr<CudaRuntime>, std::string> load_runtime(std::string path) {
  // The library is moved into `fresh` before any symbol is resolved, so an early return destroys
  // `fresh` and closes the handle; `fail` clears the path first so the destructor leaves the file
  // alone.
  auto library = loader::Library::open(path);
  if (!library) return std::unexpected(std::move(library.error()));
  auto fresh = std::make_unique<CudaRuntime>();
  auto fail = [&](std::string message) -> std::unexpected<std::string> {
    fresh->path.clear();
    return std::unexpected(std::move(message));
  };
  fresh->path = std::move(path);
  fresh->library.emplace(std::move(*library));
  const loader::Library& lib = *fresh->library;
  auto alloc = resolve<AllocFn>(lib, "q_cuda_tensor_alloc");
  if (!alloc) return fail(std::move(alloc.error()));
  auto free = resolve<FreeFn>(lib, "q_cuda_tensor_free");
  if (!free) return fail(std::move(free.error()));
  auto from_host = resolve<CopyFn>(lib, "q_cuda_tensor_copy_from_host");
  if (!from_host) return fail(std::move(from_host.error()));
  auto to_host = resolve<CopyFn>(lib, "q_cuda_tensor_copy_to_host");
  if (!to_host) return fail(std::move(to_host.error()));
  auto copy = resolve<CopyFn>(lib, "q_cuda_tensor_copy");
  if (!copy) return fail(std::move(copy.error()));
  // Pointers are stored only after all five symbols resolve, so a returned runtime has no null
  // export.
  fresh->alloc = *alloc;
  fresh->free = *free;
  fresh->copy_from_host = *from_host;
  fresh->copy_to_host = *to_host;
  fresh->copy = *copy;
  fresh->device = has_device(lib);
  return fresh;
}

}  // namespace

std::expected<std::reference_wrapper<const CudaRuntime>, std::string> runtime() {
  // This acquire load pairs with the exchange below, so a runtime seen here has every field
  // already set.
  if (const CudaRuntime* ready = RUNTIME.load(std::memory_order_acquire)) return std::cref(*ready);

  // No caller's options reach here, so only QUARN_CACHE_DIR caches it.
  auto built = cache::build_cached(
      cache::directory_for(std::nullopt), recipe_for(SUPPORT_SOURCE),
      [] { return build(SUPPORT_SOURCE); }, load_runtime);
  if (!built) return std::unexpected(std::move(built.error()));
  std::unique_ptr<CudaRuntime> fresh = std::move(*built);

  // Offer it; a runtime another thread stored first wins, and ours is
  // destroyed (library closed, file removed) on return.
  const CudaRuntime* expected = nullptr;
  // Only the first thread to store succeeds; release() then hands ownership to RUNTIME, which is
  // never freed. A losing thread's `fresh` is destroyed on return.
  if (RUNTIME.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
    fresh.release();
  }
  // Reloading yields either this thread's runtime or the one a faster thread stored.
  const CudaRuntime* stored = RUNTIME.load(std::memory_order_acquire);
  if (stored == nullptr) return std::unexpected(std::string("failed to initialize cuda runtime"));
  return std::cref(*stored);
}

std::optional<std::string> check_launches(const CudaProgram& program, const Tensor* inputs) {
  return renderer::check_launches(program.launches, [inputs](std::size_t input, std::size_t dim) {
    // Gives the extent of dimension `dim` of input `input`; `inputs` must hold every input the
    // launches refer to.
    return inputs[input].shape[dim];
  });
}

}  // namespace q_core::backends::cuda
