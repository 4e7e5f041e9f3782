// The CPU backend's two operations on components: render (the pipeline
// down to C text) and compile (render, then build and load).
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "backends/c/fast.h"
#include "backends/cpu.h"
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

}  // namespace

std::expected<std::string, std::string> render(const compiler::ir::component::Component& component,
                                               const Options& options,
                                               const compiler::pipeline::Observer& observer) {
  if (options.level != Level::Fast) return compiler::pipeline::c_text(component, {}, observer);
  // A bad QUARN_FAST_MIN_WORK is reported after the component's own faults.
  auto min_work = min_parallel_work();
  auto text = compiler::pipeline::c_text(
      component,
      compiler::backends::c::FastOptions{
          .threads = std::max<std::uint32_t>(options.threads, 1),
          .min_parallel_work = min_work.value_or(compiler::backends::c::kMinParallelWork)},
      observer);
  if (text && !min_work) return std::unexpected(std::move(min_work.error()));
  return text;
}

std::expected<Program, std::string> compile(const compiler::ir::component::Component& component,
                                            const Options& options,
                                            const compiler::pipeline::Observer& observer) {
  auto text = render(component, options, observer);
  if (!text) return std::unexpected(std::move(text.error()));
  return compile_c_source(*text, options);
}

}  // namespace q_core::backends::cpu
