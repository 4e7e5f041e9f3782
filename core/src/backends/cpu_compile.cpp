// The CPU backend's two operations on components: render (the whole
// pipeline down to C text) and compile (render, then build and load).
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "backends/c/fast.h"
#include "backends/c/render.h"
#include "backends/cpu.h"
#include "lower/exec_plan_to_module.h"
#include "pipeline.h"

namespace q_core::backends::cpu {

namespace {

// QUARN_FAST_MIN_WORK, when set: the least work for which a kernel runs on
// several threads, in place of the measured default.
std::expected<std::size_t, std::string> min_parallel_work() {
  const char* text = std::getenv("QUARN_FAST_MIN_WORK");
  if (text == nullptr || *text == '\0') return compiler::backends::c::kMinParallelWork;
  std::size_t value = 0;
  const std::string_view view(text);
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
  if (error != std::errc() || end != view.data() + view.size())
    return std::unexpected(fmt::format(
        "QUARN_FAST_MIN_WORK is `{}`: set it to a whole number of statements, or unset it", view));
  return value;
}

// The fast tier: the module printed by the fast renderer, told which loops
// the plan runs as independent execution dimensions.
std::expected<std::string, std::string> render_fast(
    const compiler::ir::component::Component& component, const Options& options) {
  auto plan = compiler::pipeline::lower_component_to_exec_plan(component);
  if (!plan) return std::unexpected(compiler::lower::debug_string(plan.error()));
  auto module = compiler::lower::exec_plan_to_module::lower_exec_plan_to_module(*plan);
  if (!module) return std::unexpected(compiler::lower::debug_string(module.error()));
  auto min_work = min_parallel_work();
  if (!min_work) return std::unexpected(std::move(min_work.error()));
  return compiler::backends::c::render_fast(
      *module, compiler::backends::c::outer_execution_vars(*plan),
      {.threads = std::max<std::uint32_t>(options.threads, 1), .min_parallel_work = *min_work});
}

}  // namespace

std::expected<std::string, std::string> render(const compiler::ir::component::Component& component,
                                               const Options& options) {
  if (options.level == Level::Fast) return render_fast(component, options);
  auto module = compiler::pipeline::lower_component_to_module(component);
  if (!module) return std::unexpected(compiler::lower::debug_string(module.error()));
  return compiler::backends::c::render(*module);
}

std::expected<Program, std::string> compile(const compiler::ir::component::Component& component,
                                            const Options& options) {
  auto text = render(component, options);
  if (!text) return std::unexpected(std::move(text.error()));
  return compile_c_source(*text, options);
}

}  // namespace q_core::backends::cpu
