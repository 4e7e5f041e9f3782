/*
 * Parses the tool's source syntax into a Term tree, then turns that tree into a compiler
 * Component. SourceParser moves a single cursor, pos_, through the text. A lowercase name followed
 * by `(` is a combinator call; any other stretch of text is handed to the expression language's
 * parse_component. So each ExprTerm holds text already known to parse, with its offset in the
 * whole source. Calls nest through parse_term, parse_call and parse_binary with a depth bounded by
 * kMaxDepth. to_component later reparses each expression and combines the pieces bottom-up with
 * the compiler's build functions.
 */
#include "quarn/compose.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "component/build.h"

namespace quarn_tool::compose {

namespace {

namespace build = compiler::component::build;
using compiler::ir::component::Component;

// The expression language's whitespace, so that offsets agree with its parser.
bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// Only lowercase letters and '_' can form a combinator name. A pattern such as "ij" scans as a
// name too, but is then rejected as a call and parsed as an expression.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || c == '_';
}

enum class Call { Pair, Chain, Fanout, Compose, Swap, BindInput, Identity };

// Maps a scanned name to its combinator; any other name, including a pattern, gives nullopt.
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

class SourceParser {
 public:
  explicit SourceParser(std::string_view text) : text_(text) {}

  // Text left after the top-level term is an error. This only happens after a combinator call, for
  // example "pair(a~a, b~b) x", because a top-level expression consumes the whole source.
  std::expected<Term, ParseError> parse() {
    auto term = parse_term(0);
    if (!term) return term;
    skip_ws();
    if (!at_end()) return fail(pos_, "unexpected trailing input");
    return term;
  }

 private:
  using Result = std::expected<Term, ParseError>;

  // Wraps an offset into the whole source and a message as the parser's error value.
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
  // True at end of input or before ',' or ')', the places where a bare combinator name would have
  // to stop.
  bool next_ends_term() {
    skip_ws();
    return at_end() || text_[pos_] == ',' || text_[pos_] == ')';
  }

  // Scans a name without first skipping past it into whitespace. next_is then allows spaces before
  // '(', so "pair (a~a, b~b)" is still a call.
  Result parse_term(std::size_t depth) {
    skip_ws();
    const std::size_t start = pos_;
    std::size_t end = start;
    while (end < text_.size() && is_name_char(text_[end])) ++end;
    const std::string_view name = text_.substr(start, end - start);
    pos_ = end;
    if (!name.empty() && next_is('(')) {
      const auto call = call_named(name);
      if (!call) return fail(start, fmt::format("unknown combinator `{}`", name));
      // The depth is checked before the '(' is consumed, so the error points at the combinator's
      // name.
      if (depth >= kMaxDepth) return fail(start, "composition nested too deeply");
      ++pos_;
      return parse_call(*call, name, depth);
    }
    // A name alone is no expression (a pattern needs an operator or `~`
    // after it), so it can only be a combinator missing its arguments.
    if (const auto call = call_named(name); call && next_ends_term()) {
      // "identity" alone is the one combinator that needs no parentheses. "swap" alone, for
      // example, fails with "expected `(` after `swap`".
      if (*call == Call::Identity) return Term{IdentityTerm{}};
      return fail(pos_, fmt::format("expected `(` after `{}`", name));
    }
    // At depth 0 the whole source, from offset 0 and including any leading whitespace, is one
    // expression. This keeps it identical to what the library would parse. Inside a call, the
    // expression runs from its first name character to expression_end.
    return parse_expression(depth == 0 ? 0 : start,
                            depth == 0 ? text_.size() : expression_end(start));
  }

  // Where an expression that starts at `start` inside a call ends: at the
  // first ")", or the first "," outside its split list.
  std::size_t expression_end(std::size_t start) const {
    // A small state machine over the expression's sections: inputs, then the output after '~',
    // then splits after the first '|', then the order after the second. For "ij ~ i | i:4, j:2 | i
    // j" the comma in the splits is kept, while a comma in any other section ends the expression.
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
    // p stops at the ')' or ',' that ends the expression, or at the end of the text, where the
    // caller reports the missing delimiter.
    return p;
  }

  // Errors from parse_component count offsets within the slice, so adding start moves them to the
  // whole source. pos_ jumps to end, leaving the delimiter for the caller.
  Result parse_expression(std::size_t start, std::size_t end) {
    const std::string_view text = text_.substr(start, end - start);
    auto parsed = compiler::front::parser::parse_component(text);
    if (!parsed) return fail(start + parsed.error().offset, std::move(parsed.error().message));
    pos_ = end;
    return Term{ExprTerm{std::string(text), start}};
  }

  // The arguments of a call whose "(" has been consumed, through its ")".
  Result parse_call(Call call, std::string_view name, std::size_t depth) {
    switch (call) {
      case Call::Identity:
        if (!next_is(')')) return fail(pos_, "expected `)`");
        ++pos_;
        return Term{IdentityTerm{}};
      case Call::Swap: {
        auto inner = parse_term(depth + 1);
        if (!inner) return inner;
        if (!next_is(')')) return fail(pos_, "expected `)`");
        ++pos_;
        return Term{SwapTerm{std::make_unique<Term>(std::move(*inner))}};
      }
      case Call::BindInput: {
        auto inner = parse_term(depth + 1);
        if (!inner) return inner;
        if (!next_is(',')) return fail(pos_, "expected `,`");
        ++pos_;
        // A separate parser reads the index from the rest of the text. Its error offset and
        // consumed length are relative to pos_, so both are added to pos_.
        compiler::front::parser::Parser numbers(text_.substr(pos_));
        auto index = numbers.parse_usize();
        if (!index) return fail(pos_ + index.error().offset, std::move(index.error().message));
        pos_ += numbers.pos();
        if (!next_is(')')) return fail(pos_, "expected `)`");
        ++pos_;
        return Term{BindTerm{std::make_unique<Term>(std::move(*inner)), *index}};
      }
      case Call::Pair:
        return parse_binary(Combinator::Pair, name, depth);
      case Call::Chain:
        return parse_binary(Combinator::Chain, name, depth);
      case Call::Fanout:
        return parse_binary(Combinator::Fanout, name, depth);
      case Call::Compose:
        return parse_binary(Combinator::Compose, name, depth);
    }
    // Reached only for a Call value outside the enumerators.
    std::abort();
  }

  // Two or more terms, folded from the left.
  Result parse_binary(Combinator combinator, std::string_view name, std::size_t depth) {
    auto first = parse_term(depth + 1);
    if (!first) return first;
    Term result = std::move(*first);
    std::size_t parts = 1;
    while (true) {
      skip_ws();
      if (at_end()) return fail(pos_, "expected `,` or `)`");
      if (text_[pos_] == ')') break;
      if (text_[pos_] != ',') return fail(pos_, "expected `,` or `)`");
      // Each further part nests the result one level deeper.
      if (depth + parts >= kMaxDepth) return fail(pos_, "composition nested too deeply");
      ++pos_;
      auto next = parse_term(depth + 1);
      if (!next) return next;
      result = Term{BinaryTerm{combinator, std::make_unique<Term>(std::move(result)),
                               std::make_unique<Term>(std::move(*next))}};
      ++parts;
    }
    if (parts < 2) return fail(pos_, fmt::format("`{}` needs at least two components", name));
    // Consumes the ')' found by the loop's break.
    ++pos_;
    return result;
  }

  // A view of the caller's source. parse_source uses the parser only within its call, and ExprTerm
  // copies its text, so the resulting Term does not refer back to the source.
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

// Runs a fresh parser over the source; the result owns all its text.
std::expected<Term, ParseError> parse_source(std::string_view source) {
  return SourceParser(source).parse();
}

// Converts both parts of a binary term before combining them, so the component is built from the
// leaves up. An ExprTerm is parsed again from its stored text rather than kept from parse_source.
Component to_component(const Term& term) {
  struct Visitor {
    Component operator()(const ExprTerm& expr) const {
      auto parsed = compiler::front::parser::parse_component(expr.text);
      // parse_source parsed every expression already.
      if (!parsed) std::abort();
      return std::move(*parsed);
    }
    Component operator()(const IdentityTerm&) const {
      return Component(compiler::ir::component::Identity{});
    }
    Component operator()(const BinaryTerm& binary) const {
      Component first = to_component(*binary.first);
      Component second = to_component(*binary.second);
      switch (binary.combinator) {
        case Combinator::Pair:
          return build::pair(std::move(first), std::move(second));
        case Combinator::Chain:
          return build::chain(std::move(first), std::move(second));
        case Combinator::Fanout:
          return build::fanout(std::move(first), std::move(second));
        case Combinator::Compose:
          return build::compose(std::move(first), std::move(second));
      }
      // Reached only for a Combinator value outside the enumerators.
      std::abort();
    }
    Component operator()(const SwapTerm& swap) const {
      return build::swap(to_component(*swap.inner));
    }
    Component operator()(const BindTerm& bind) const {
      return build::bind_input(to_component(*bind.inner), bind.index);
    }
  };
  // Dispatches on the term's alternative; every alternative has an overload in Visitor.
  return std::visit(Visitor{}, term.value);
}

}  // namespace quarn_tool::compose
