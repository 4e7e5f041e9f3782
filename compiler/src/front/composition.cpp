#include "front/composition.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "component/build.h"

namespace compiler::front::composition {

namespace {

namespace build = compiler::component::build;
using ir::component::Component;

// The expression language's whitespace, so that offsets agree with its parser.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

enum class Call { Pair, Chain, Fanout, Compose, Swap, BindInput, Identity };

std::optional<Call> call_named(std::string_view name) {
  if (name == "pair") return Call::Pair;
  if (name == "chain") return Call::Chain;
  if (name == "fanout") return Call::Fanout;
  if (name == "compose") return Call::Compose;
  if (name == "swap") return Call::Swap;
  if (name == "bind_input") return Call::BindInput;
  if (name == "identity") return Call::Identity;
  return std::nullopt;
}

Component combine(Call call, Component first, Component second) {
  switch (call) {
    case Call::Pair:
      return build::pair(std::move(first), std::move(second));
    case Call::Chain:
      return build::chain(std::move(first), std::move(second));
    case Call::Fanout:
      return build::fanout(std::move(first), std::move(second));
    case Call::Compose:
      return build::compose(std::move(first), std::move(second));
    case Call::Swap:
    case Call::BindInput:
    case Call::Identity:
      break;
  }
  std::abort();
}

// A parsed term and the number of levels of its component, tracked as it is
// built so that no check walks the tree.
struct Parsed {
  Component component;
  std::size_t depth = 1;
};

constexpr std::size_t kLimit = build::kMaxComponentDepth;

class SourceParser {
 public:
  explicit SourceParser(std::string_view text) : text_(text) {}

  ParseResult<Component> parse() {
    auto term = parse_term(0);
    if (!term) return std::unexpected(std::move(term.error()));
    skip_ws();
    if (!at_end()) return fail(pos_, "unexpected trailing input");
    return std::move(term->component);
  }

 private:
  using Result = ParseResult<Parsed>;

  static std::unexpected<ParseError> fail(std::size_t offset, std::string message) {
    return std::unexpected(ParseError{offset, std::move(message)});
  }
  bool at_end() const { return pos_ >= text_.size(); }
  void skip_ws() {
    while (!at_end() && is_ws(text_[pos_])) ++pos_;
  }
  // Skips whitespace, then reports whether the next byte is `c`.
  bool next_is(char c) {
    skip_ws();
    return !at_end() && text_[pos_] == c;
  }
  bool next_ends_term() {
    skip_ws();
    return at_end() || text_[pos_] == ',' || text_[pos_] == ')';
  }

  // One term inside `calls` enclosing combinator calls. Every component
  // built here keeps its depth plus `calls` within the library's limit, so
  // the whole source never denotes a tree deeper than that.
  Result parse_term(std::size_t calls) {
    skip_ws();
    const std::size_t start = pos_;
    std::size_t end = start;
    while (end < text_.size() && is_name_char(text_[end])) ++end;
    const std::string_view name = text_.substr(start, end - start);
    pos_ = end;
    if (!name.empty() && next_is('(')) {
      const auto call = call_named(name);
      if (!call) return fail(start, fmt::format("unknown combinator `{}`", name));
      ++pos_;
      if (*call == Call::Identity) return parse_identity_call();
      // The enclosing calls, this one and at least one leaf below it.
      if (calls + 2 > kLimit)
        return fail(start, fmt::format("component nesting exceeds {} levels", kLimit));
      return parse_call(*call, name, calls + 1);
    }
    // A name alone is no expression (a pattern needs an operator or `~`
    // after it), so it can only be a combinator missing its arguments.
    if (const auto call = call_named(name); call && next_ends_term()) {
      if (*call == Call::Identity) return Parsed{ir::component::Identity{}};
      return fail(pos_, fmt::format("expected `(` after `{}`", name));
    }
    return parse_expression(calls == 0 ? 0 : start,
                            calls == 0 ? text_.size() : expression_end(start));
  }

  // Where an expression that starts at `start` inside a call ends: at the
  // first ")", or the first "," outside its split list.
  std::size_t expression_end(std::size_t start) const {
    enum class Place { Inputs, Output, Splits, Order };
    Place place = Place::Inputs;
    std::size_t p = start;
    for (; p < text_.size(); ++p) {
      const char c = text_[p];
      if (c == ')') break;
      if (c == ',' && place != Place::Splits) break;
      // A `|` before the `~` can only be part of the operator `||`.
      if (c == '~' && place == Place::Inputs)
        place = Place::Output;
      else if (c == '|' && place == Place::Output)
        place = Place::Splits;
      else if (c == '|' && place == Place::Splits)
        place = Place::Order;
    }
    return p;
  }

  Result parse_expression(std::size_t start, std::size_t end) {
    auto parsed = parser::parse_component(text_.substr(start, end - start));
    if (!parsed) return fail(start + parsed.error().offset, std::move(parsed.error().message));
    pos_ = end;
    return Parsed{std::move(*parsed)};
  }

  // `identity(`, consumed, then its `)`.
  Result parse_identity_call() {
    if (!next_is(')')) return fail(pos_, "expected `)`");
    ++pos_;
    return Parsed{ir::component::Identity{}};
  }

  // The arguments of a combinator call whose "(" has been consumed, through
  // its ")"; `calls` counts this call.
  Result parse_call(Call call, std::string_view name, std::size_t calls) {
    if (call != Call::Swap && call != Call::BindInput) return parse_list(call, name, calls);
    auto inner = parse_term(calls);
    if (!inner) return inner;
    std::size_t index = 0;
    if (call == Call::BindInput) {
      if (!next_is(',')) return fail(pos_, "expected `,`");
      ++pos_;
      parser::Parser numbers(text_.substr(pos_));
      auto parsed = numbers.parse_usize();
      if (!parsed) return fail(pos_ + parsed.error().offset, std::move(parsed.error().message));
      pos_ += numbers.pos();
      index = *parsed;
    }
    if (!next_is(')')) return fail(pos_, "expected `)`");
    ++pos_;
    Component built = call == Call::Swap ? build::swap(std::move(inner->component))
                                         : build::bind_input(std::move(inner->component), index);
    return Parsed{std::move(built), inner->depth + 1};
  }

  // Two or more terms, folded from the left in a loop: a long list deepens
  // the component by one level per part but never deepens the recursion.
  Result parse_list(Call call, std::string_view name, std::size_t calls) {
    auto first = parse_term(calls);
    if (!first) return first;
    Parsed result = std::move(*first);
    std::size_t parts = 1;
    while (true) {
      skip_ws();
      if (at_end()) return fail(pos_, "expected `,` or `)`");
      if (text_[pos_] == ')') break;
      if (text_[pos_] != ',') return fail(pos_, "expected `,` or `)`");
      // Joining one more part puts the list one level deeper at least.
      if (result.depth + 1 + (calls - 1) > kLimit) return too_deep_list(name);
      ++pos_;
      auto next = parse_term(calls);
      if (!next) return next;
      const std::size_t depth = std::max(result.depth, next->depth) + 1;
      result =
          Parsed{combine(call, std::move(result.component), std::move(next->component)), depth};
      ++parts;
    }
    if (parts < 2) return fail(pos_, fmt::format("`{}` needs at least two components", name));
    ++pos_;
    return result;
  }

  // The first part already fits where it stands, so only a third or later
  // part can make a list too deep: the message says how a list nests.
  std::unexpected<ParseError> too_deep_list(std::string_view name) const {
    return fail(pos_, fmt::format("component nesting exceeds {0} levels: `{1}(a, b, c)` is "
                                  "`{1}({1}(a, b), c)`, one level per part",
                                  kLimit, name));
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

ParseResult<Component> parse_composition(std::string_view text) {
  return SourceParser(text).parse();
}

}  // namespace compiler::front::composition
