// What to do about a message: the tool prints the library's message
// unchanged, then, when the message is one a user can fix in the source,
// one `hint:` line in the user's terms. docs/errors.md explains every
// message at length; the hints are its shortest form.
#pragma once

#include <optional>
#include <string_view>

namespace quarn_tool::hints {

// The hint for a message, if one of the known message patterns occurs in it.
std::optional<std::string_view> hint_for(std::string_view message);

}  // namespace quarn_tool::hints
