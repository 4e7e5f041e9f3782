/*
 * Builds each combinator node by moving its arguments into the matching node of the component
 * variant; nothing is inspected or validated, so callers such as the composition parser bound the
 * depth themselves before calling.
 */
#include "component/build.h"

#include <utility>

namespace compiler::component::build {

using namespace ir::component;

Component pair(Component first, Component second) {
  return Pair{std::move(first), std::move(second)};
}
Component chain(Component first, Component second) {
  return Chain{std::move(first), std::move(second)};
}
Component fanout(Component first, Component second) {
  return Fanout{std::move(first), std::move(second)};
}
Component compose(Component first, Component second) {
  return Compose{std::move(first), std::move(second)};
}
Component swap(Component inner) {
  return Swap{std::move(inner)};
}
Component bind_input(Component inner, std::size_t index) {
  return BindInput{std::move(inner), index};
}

}  // namespace compiler::component::build
