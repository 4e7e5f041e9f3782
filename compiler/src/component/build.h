// The combinators: each builds one new component node that owns its
// arguments. None of them inspects or validates what it is given.
#pragma once

#include <cstddef>

#include "ir/component.h"

namespace compiler::component::build {

using ir::component::Component;

Component pair(Component first, Component second);
Component chain(Component first, Component second);
Component fanout(Component first, Component second);
Component compose(Component first, Component second);
Component swap(Component inner);
Component bind_input(Component inner, std::size_t index);

}  // namespace compiler::component::build
