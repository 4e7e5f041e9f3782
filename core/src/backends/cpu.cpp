#include "backends/cpu.h"

#include <dlfcn.h>
#include <unistd.h>

#include <sys/wait.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backends/cache.h"

namespace q_core::backends::cpu {

namespace {

// A threaded program links the OpenMP runtime, whose worker threads outlive
// the program: unloading the runtime with the last program would leave them
// running unmapped code. Loading it once, never to be unloaded, keeps it.
void keep_openmp_runtime() {
  static const bool kept = [] {
    return ::dlopen("libgomp.so.1", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE) != nullptr;
  }();
  (void)kept;
}

// Writes `text` to a source file, builds it and returns the object's path.
std::expected<std::string, std::string> build(std::string_view text, const Options& options) {
  auto files = create_source_file("quarn_", "c", text);
  if (!files) return std::unexpected(std::move(files.error()));

  auto status = run_child("cc", cc_arguments(options, files->source, files->library));
  if (!status) return std::unexpected(std::move(status.error()));
  ::unlink(files->source.c_str());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected(fmt::format("cc failed with status {}", exit_status_text(*status)));
  }
  // A link that appeared at the name while cc ran would load another file.
  if (auto refused = refuse_symlink(files->library); !refused)
    return std::unexpected(std::move(refused.error()));
  return std::move(files->library);
}

}  // namespace

std::vector<std::string> cc_arguments(const Options& options, std::string_view source,
                                      std::string_view library) {
  std::vector<std::string> args{"-O3", "-shared", "-fPIC"};
  if (options.level == Level::Fast) {
    args.insert(args.end(), {"-march=native", "-fopenmp-simd"});
    if (options.threads > 1) args.emplace_back("-fopenmp");
  }
  args.insert(args.end(), {std::string(source), "-o", std::string(library), "-lm"});
  return args;
}

std::expected<Program, std::string> compile_c_source(std::string_view text,
                                                     const Options& options) {
  if (options.level == Level::Fast && options.threads > 1) keep_openmp_runtime();
  const cache::Recipe recipe{
      .device = Device::Cpu,
      .compiler = "cc",
      .arguments = cc_arguments(options, cache::kSourceSlot, cache::kObjectSlot),
      .text = text,
      .file_prefix = "quarn_",
  };
  auto program = cache::build_cached(
      cache::directory_for(options.cache_dir), recipe, [&] { return build(text, options); },
      [](std::string path) { return load_program(std::move(path), Device::Cpu); });
  // Loaded (and kept by the cache when there is one): the file is not needed.
  if (program) program->remove_file();
  return program;
}

}  // namespace q_core::backends::cpu
