#include "check/parallel_module.h"
#include "outcome.h"

#include <string_view>
#include <utility>

#include "check/exec_plan.h"

namespace compiler::check::parallel_module {

namespace {

namespace ep = ir::exec_plan;
namespace pm = ir::parallel_module;

// Every non-overlapping occurrence of `from`, scanning left to right.
std::string replace_all(const std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    const std::size_t next = text.find(from, at);
    if (next == std::string::npos) break;
    out.append(text, at, next - at);
    out.append(to);
    at = next + from.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

std::string rewrite_message(const std::string& message) {
  return replace_all(replace_all(message, "dispatch", "launch"), "kernel", "device kernel");
}

ep::ExecPlan to_exec_plan(const pm::ParallelModule& module) {
  return ep::ExecPlan{module.kernels, module.buffers, module.ranks,
                      module.shapes,  module.host,    module.count};
}

Outcome<void> validate_parallel_module(const pm::ParallelModule& module) {
  auto ok = exec_plan::validate_exec_plan(to_exec_plan(module));
  if (!ok) return std::unexpected(rewrite_message(ok.error()));
  return {};
}

}  // namespace compiler::check::parallel_module
