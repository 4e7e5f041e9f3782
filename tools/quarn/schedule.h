// `quarn schedule`: the program with the schedules the compiler chooses for
// its unscheduled expressions, printed in source form.
#pragma once

#include <string>

#include "ir/component.h"

namespace quarn_tool::schedule {

// A component in the tool's source syntax: expressions in the tensor
// language with their schedules, combinators as chain(A, B) and so on.
std::string source_text(const compiler::ir::component::Component& component);

}  // namespace quarn_tool::schedule
