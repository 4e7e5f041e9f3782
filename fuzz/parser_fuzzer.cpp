// Arbitrary bytes as source text: through q_parse, through the parser itself
// (which also sees bytes past a NUL and text that is not UTF-8), and through
// the composition syntax, both the compiler's parser and
// q_parse_composition. Whatever parses must answer the boundary queries and
// print to a text that parses back to the same component and prints the
// same again; whatever fails must fail with a message, at an offset inside
// the text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "component/boundary.h"
#include "front/composition.h"
#include "front/parser.h"
#include "lib.h"
#include "quarn.h"

namespace {

[[noreturn]] void defect(const char* what) {
  std::fprintf(stderr, "parser_fuzzer: %s\n", what);
  std::abort();
}

// The three boundary queries on a component that parsed from one
// expression: as many Free inputs as input patterns, one output.
void query_expression(const QComponent* c, std::size_t patterns) {
  size_t inputs = 0;
  size_t outputs = 0;
  if (q_component_input_count(c, &inputs) != 0) defect("input count of a parsed expression failed");
  if (q_component_output_count(c, &outputs) != 0) defect("output count failed");
  std::vector<uint32_t> states(inputs + 1, 7);
  if (q_component_input_states(c, states.data()) != 0) defect("input states failed");
  if (outputs != 1) defect("a parsed expression has one output");
  if (inputs != patterns) defect("input count differs from the parser's patterns");
  for (std::size_t k = 0; k < inputs; ++k) {
    if (states[k] != 0) defect("a parsed expression's inputs are free");
  }
  if (states[inputs] != 7) defect("input states wrote past the input count");
}

void parse_with_library(std::string_view bytes) {
  const std::string text(bytes.substr(0, bytes.find('\0')));
  QComponent* c = q_parse(text.c_str());
  auto direct = compiler::front::parser::parse_expr(text);
  if (c == nullptr) {
    const char* message = q_error();
    if (message == nullptr || message[0] == '\0') defect("q_parse failed without a message");
    // Text that is valid UTF-8 reaches the parser, whose verdict q_parse reports.
    if (std::string_view(message) != "null expression") {
      if (direct) defect("q_parse failed where the parser succeeds");
      if (compiler::front::parser::debug_string(direct.error()) != message)
        defect("q_parse's message is not the parser's");
    }
    return;
  }
  if (!direct) defect("q_parse succeeded where the parser fails");
  query_expression(c, direct->inputs.size());
  q_component_free(c);
}

void parse_whole_bytes(std::string_view bytes) {
  auto expr = compiler::front::parser::parse_expr(bytes);
  if (!expr) {
    if (expr.error().offset > bytes.size()) defect("parse error offset past the end of the text");
    if (expr.error().message.empty()) defect("parse error without a message");
    return;
  }
  if (expr->inputs.empty() || expr->inputs.size() > 2)
    defect("an expression has one or two inputs");
}

void parse_composition(std::string_view bytes) {
  namespace composition = compiler::front::composition;
  auto component = composition::parse_composition(bytes);
  if (!component) {
    if (component.error().offset > bytes.size()) defect("composition error offset past the end");
    if (component.error().message.empty()) defect("composition error without a message");
    return;
  }
  // A composition may fail its boundary (a bad binding), but with a message.
  auto boundary = compiler::component::boundary::component_boundary(*component);
  if (!boundary && boundary.error().empty()) defect("boundary failed without a message");
}

// The library's entry: whatever it accepts prints to a text that is a fixed
// point and denotes the same component; a refusal is a ParseError inside
// the text.
void parse_composition_with_library(std::string_view bytes) {
  const std::string text(bytes.substr(0, bytes.find('\0')));
  QComponent* c = q_parse_composition(text.c_str());
  if (c == nullptr) {
    const std::string_view message = q_error() != nullptr ? q_error() : "";
    if (!message.starts_with("ParseError { offset: "))
      defect("composition refused without a ParseError");
    return;
  }
  char* printed = q_component_text(c);
  if (printed == nullptr) defect("q_component_text failed");
  QComponent* again = q_parse_composition(printed);
  if (again == nullptr) defect("a printed component does not parse");
  if (!(again->value == c->value)) defect("a printed component parses to another component");
  char* reprinted = q_component_text(again);
  if (reprinted == nullptr || std::strcmp(printed, reprinted) != 0)
    defect("printing is no fixed point");
  q_string_free(reprinted);
  q_string_free(printed);
  q_component_free(again);
  q_component_free(c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  parse_with_library(bytes);
  parse_whole_bytes(bytes);
  parse_composition(bytes);
  parse_composition_with_library(bytes);
  return 0;
}
