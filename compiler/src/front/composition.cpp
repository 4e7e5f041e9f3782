#include "front/composition.h"
#include "outcome.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "component/boundary.h"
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

// A combinator call whose "(" has been read and whose ")" has not: the
// parts read so far, a list's folded from the left.
struct Open {
  Call call;
  std::string_view name;
  std::optional<Parsed> parts;
  std::size_t count = 0;
};

constexpr std::size_t kLimit = component::boundary::kMaxComponentDepth;

// Reads the source left to right in one loop, keeping the calls not yet
// closed on a stack of its own: neither the nesting nor the length of a
// list deepens the recursion. Every component built keeps its depth plus
// the number of calls around it within the library's limit, so the whole
// source never denotes a tree deeper than that.
class SourceParser {
 public:
  explicit SourceParser(std::string_view text) : text_(text) {}

  Outcome<Component, ParseError> parse() {
    while (true) {
      auto started = begin_term();
      if (!started) return std::unexpected(std::move(started.error()));
      // A call opened: its first part follows.
      if (!*started) continue;
      std::optional<Parsed> done = std::move(*started);
      // Hand the finished term to the calls it completes, innermost first,
      // until one of them takes a further part.
      while (done && !open_.empty()) {
        auto closed = add_part(std::move(*done));
        if (!closed) return std::unexpected(std::move(closed.error()));
        done = std::move(*closed);
      }
      if (done) {
        skip_ws();
        if (!at_end()) return fail(pos_, "unexpected trailing input");
        return std::move(done->component);
      }
    }
  }

 private:
  using Step = Outcome<std::optional<Parsed>, ParseError>;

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

  // The start of a term: an expression or an identity, finished, or
  // nothing when a combinator call has been opened.
  Step begin_term() {
    const std::size_t calls = open_.size();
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
      if (*call == Call::Identity) {
        if (!next_is(')')) return fail(pos_, "expected `)`");
        ++pos_;
        return Parsed{ir::component::Identity{}};
      }
      // The enclosing calls, this one and at least one leaf below it.
      if (calls + 2 > kLimit)
        return fail(start, fmt::format("component nesting exceeds {} levels", kLimit));
      open_.push_back(Open{*call, name, std::nullopt, 0});
      return std::nullopt;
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

  Step parse_expression(std::size_t start, std::size_t end) {
    auto parsed = parser::parse_component(text_.substr(start, end - start));
    if (!parsed) return fail(start + parsed.error().offset, std::move(parsed.error().message));
    pos_ = end;
    return Parsed{std::move(*parsed)};
  }

  // Gives `part` to the innermost open call, then reads what follows it:
  // the call's ")" closes it and yields its term; a list's "," yields
  // nothing, as a further part follows.
  Step add_part(Parsed part) {
    Open& top = open_.back();
    if (top.call == Call::Swap || top.call == Call::BindInput) return close_unary(std::move(part));
    if (top.count == 0) {
      top.parts = std::move(part);
    } else {
      const std::size_t depth = std::max(top.parts->depth, part.depth) + 1;
      top.parts = Parsed{
          combine(top.call, std::move(top.parts->component), std::move(part.component)), depth};
    }
    ++top.count;
    skip_ws();
    if (at_end()) return fail(pos_, "expected `,` or `)`");
    if (text_[pos_] == ')') {
      if (top.count < 2)
        return fail(pos_, fmt::format("`{}` needs at least two components", top.name));
      ++pos_;
      Parsed result = std::move(*top.parts);
      open_.pop_back();
      return result;
    }
    if (text_[pos_] != ',') return fail(pos_, "expected `,` or `)`");
    // Joining one more part puts the list one level deeper at least; the
    // first part already fits where it stands, so only a third or later
    // part can make it too deep, and the message says how a list nests.
    if (top.parts->depth + open_.size() > kLimit) {
      return fail(pos_, fmt::format("component nesting exceeds {0} levels: `{1}(a, b, c)` is "
                                    "`{1}({1}(a, b), c)`, one level per part",
                                    kLimit, top.name));
    }
    ++pos_;
    return std::nullopt;
  }

  // The rest of `swap(part)` or `bind_input(part, N)`.
  Step close_unary(Parsed part) {
    const Call call = open_.back().call;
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
    open_.pop_back();
    Component built = call == Call::Swap ? build::swap(std::move(part.component))
                                         : build::bind_input(std::move(part.component), index);
    return Parsed{std::move(built), part.depth + 1};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Open> open_;
};

}  // namespace

Outcome<Component, ParseError> parse_composition(std::string_view text) {
  return SourceParser(text).parse();
}

}  // namespace compiler::front::composition
