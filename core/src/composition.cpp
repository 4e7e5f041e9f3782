// The exports of the composition syntax: a whole program parsed from the
// text that the command-line tool and the Python package accept, and any
// component printed back in it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "front/composition.h"
#include "lib.h"

namespace {

namespace composition = compiler::front::composition;

}  // namespace

extern "C" {

QComponent* q_parse_composition(const char* text) noexcept {
  if (text == nullptr) {
    q_core::lib::set_error(std::string_view("null composition"));
    return nullptr;
  }
  const std::string_view source(text, std::strlen(text));
  // No text that is not UTF-8 reaches the parser; the error points at the
  // first byte that is not.
  if (const auto bad = q_core::lib::invalid_utf8_offset(source)) {
    q_core::lib::set_error(compiler::front::parser::debug_string({*bad, "invalid UTF-8"}));
    return nullptr;
  }
  auto component = composition::parse_composition(source);
  if (!component) {
    q_core::lib::set_error(compiler::front::parser::debug_string(component.error()));
    return nullptr;
  }
  return new QComponent{std::move(*component)};
}

char* q_component_text(const QComponent* component) noexcept {
  if (component == nullptr) {
    q_core::lib::set_error(std::string_view("null component"));
    return nullptr;
  }
  const std::string text = composition::component_text(component->value);
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out == nullptr) {
    q_core::lib::set_error(std::string_view("allocation failed"));
    return nullptr;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // extern "C"
