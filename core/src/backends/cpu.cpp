#include "backends/cpu.h"

#include <unistd.h>

#include <sys/wait.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backends/cache.h"

namespace q_core::backends::cpu {

namespace {

// The arguments of cc for a build of `source` into `library`: the one place
// that says them, for the build and for the compile cache's key.
std::vector<std::string> cc_arguments(std::string_view source, std::string_view library) {
  return {"-O3", "-shared", "-fPIC", std::string(source), "-o", std::string(library), "-lm"};
}

// Writes `text` to a source file, builds it and returns the object's path.
std::expected<std::string, std::string> build(std::string_view text) {
  auto files = create_source_file("quarn_", "c", text);
  if (!files) return std::unexpected(std::move(files.error()));

  auto status = run_child("cc", cc_arguments(files->source, files->library));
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

std::expected<Program, std::string> compile_c_source(std::string_view text,
                                                     const Options& options) {
  const cache::Recipe recipe{
      .device = Device::Cpu,
      .compiler = "cc",
      .arguments = cc_arguments(cache::kSourceSlot, cache::kObjectSlot),
      .text = text,
      .file_prefix = "quarn_",
  };
  auto program = cache::build_cached(
      cache::directory_for(options.cache_dir), recipe, [&] { return build(text); },
      [](std::string path) { return load_program(std::move(path), Device::Cpu); });
  // Loaded (and kept by the cache when there is one): the file is not needed.
  if (program) program->remove_file();
  return program;
}

}  // namespace q_core::backends::cpu
