#include "backends/cpu.h"

#include <unistd.h>

#include <dlfcn.h>
#include <sys/wait.h>

#include <utility>
#include <vector>

#include <fmt/format.h>

namespace q_core::backends::cpu {

namespace {

constexpr std::string_view kSource = "{source}";

// A threaded program links the OpenMP runtime, whose worker threads outlive
// the program: unloading the runtime with the last program would leave them
// running unmapped code. Loading it once, never to be unloaded, keeps it.
void keep_openmp_runtime() {
  static const bool kept = [] {
    return ::dlopen("libgomp.so.1", RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE) != nullptr;
  }();
  (void)kept;
}

}  // namespace

std::vector<std::string> cc_arguments(const Options& options) {
  if (options.level != Level::Fast) return {"-O3", "-shared", "-fPIC", std::string(kSource)};
  std::vector<std::string> args{"-O3", "-shared", "-fPIC", "-march=native", "-fopenmp-simd"};
  if (options.threads > 1) args.emplace_back("-fopenmp");
  args.emplace_back(kSource);
  return args;
}

std::expected<Program, std::string> compile_c_source(std::string_view text,
                                                     const Options& options) {
  auto files = create_source_file("quarn_", "c", text);
  if (!files) return std::unexpected(std::move(files.error()));

  std::vector<std::string> args = cc_arguments(options);
  for (std::string& a : args)
    if (a == kSource) a = files->source;
  args.insert(args.end(), {"-o", files->library, "-lm"});
  if (options.level == Level::Fast && options.threads > 1) keep_openmp_runtime();
  auto status = run_child("cc", args);
  if (!status) return std::unexpected(std::move(status.error()));
  ::unlink(files->source.c_str());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected(fmt::format("cc failed with status {}", exit_status_text(*status)));
  }
  // A link that appeared at the name while cc ran would load another file.
  if (auto refused = refuse_symlink(files->library); !refused)
    return std::unexpected(std::move(refused.error()));
  return load_program(std::move(files->library), Device::Cpu);
}

}  // namespace q_core::backends::cpu
