// The texts `quarn help [TOPIC]` prints: the usage with a one-screen summary
// of the language, and the sections of the language guide
// (docs/language.md) on operators, schedules and combinators. The guide
// quotes each section verbatim; a test checks that the two agree.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace quarn_tool::help {

// The text for a topic: "" gives the summary; nothing for an unknown topic.
std::optional<std::string_view> text(std::string_view topic);

// The topics besides the summary, in the order the summary lists them.
const std::vector<std::string_view>& topics();

}  // namespace quarn_tool::help
