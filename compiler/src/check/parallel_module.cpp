#include "check/parallel_module.h"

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

ep::Step to_step(const pm::HostStep& step) {
  struct Visitor {
    ep::Step operator()(const pm::HostStep::Alloc& s) const {
      return ep::Step{ep::Step::Alloc{s.intermediate}};
    }
    ep::Step operator()(const pm::Launch& s) const {
      return ep::Step{ep::Dispatch{s.kernel, s.reads, s.writes}};
    }
    ep::Step operator()(const pm::HostStep::Free& s) const {
      return ep::Step{ep::Step::Free{s.intermediate}};
    }
  };
  return std::visit(Visitor{}, step.value);
}

}  // namespace

std::string rewrite_message(const std::string& message) {
  return replace_all(replace_all(message, "dispatch", "launch"), "kernel", "device kernel");
}

ep::ExecPlan to_exec_plan(const pm::ParallelModule& module) {
  ep::ExecPlan plan;
  for (const pm::DeviceKernel& k : module.kernels) {
    plan.kernels.push_back(
        ep::BoundKernel{k.readonlys, k.writeables, k.locals, k.execution, k.actions});
  }
  plan.buffers = module.buffers;
  plan.ranks = module.ranks;
  plan.shapes = module.shapes;
  for (const pm::HostStep& step : module.host.steps) plan.exec.steps.push_back(to_step(step));
  plan.count = module.count;
  return plan;
}

Result validate_parallel_module(const pm::ParallelModule& module) {
  auto ok = exec_plan::validate_exec_plan(to_exec_plan(module));
  if (!ok) return std::unexpected(rewrite_message(ok.error()));
  return {};
}

}  // namespace compiler::check::parallel_module
