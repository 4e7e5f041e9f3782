// The whole compiler short of `cc` and `nvcc`: bytes decode into a
// component, which goes through the boundary queries, q_code for the CPU
// and for CUDA, the call contract q_compile derives, and the printers of
// `quarn explain` (text and --dot graph). Every input must give text or a
// message; a component that renders must also answer the boundary queries
// and have a contract with one entry per input.
//
// The encoding. A term is a kind byte followed by what that kind reads;
// the whole input is one term, and bytes past the end read as 0.
//
//   kind % 16   reads                         builds
//   0 .. 4      index (2 bytes, LE)           dictionary[index % N] as written
//   5 .. 6      index, schedule               that expression with its schedule replaced
//   7           index, n, n x (pos, edit)     that expression with 1 + n % 3 edits
//   8           length, length bytes          the bytes (length % 64) as source text
//   9                                         identity
//   10 .. 13    term, term                    pair, chain, fanout, compose
//   14          term                          swap
//   15          term, index                   bind_input (index byte below 252: % 4;
//                                             252 .. 255: 4, 255, 2^32, SIZE_MAX)
//
// The dictionary (expressions.inc) holds the expressions of the test
// suites, those that parse. A schedule is: a byte giving 0 to 2 splits,
// each an axis byte (one of the expression's letters; repeated axes are
// skipped), a byte for one or two factors and a byte per factor (1, 2, 3, 4,
// 8, 0, 7 or 2^32); then a byte choosing the order list: empty, every loop
// level shuffled (a byte per swap) with a byte deciding which of `0`, `1`,
// `!` go where, or a byte-counted list of arbitrary items. An edit replaces,
// inserts before or deletes the byte at `pos % (length + 1)`, inserting a
// token of the language. Text that does not parse becomes the identity.
// Past depth 6, or after 16 leaves, every kind reads as kind 0.
//
// Dictionary indexes shift whenever fuzz/extract-seeds regenerates the
// dictionary from changed tests, so an input kept as a reproducer is
// written with text leaves (kind 8) only.
//
// QUARN_FUZZ_PRINT=1 prints each decoded component in the command-line
// tool's syntax and what q_code made of it, to see what a reproducer holds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/call_contract.h"
#include "ir/print_exec_plan.h"
#include "ir/print_kernel_program.h"
#include "ir/print_node.h"
#include "ir/print_stage.h"
#include "lib.h"
#include "pipeline.h"
#include "quarn.h"
#include "quarn/dot.h"

namespace {

const char* const kExpressions[] = {
#include "expressions.inc"
};

[[noreturn]] void defect(const char* what) {
  std::fprintf(stderr, "compiler_fuzzer: %s\n", what);
  std::abort();
}

// The dictionary entries that parse, chosen once.
const std::vector<std::string>& dictionary() {
  static const std::vector<std::string> parsed = [] {
    std::vector<std::string> kept;
    for (const char* text : kExpressions) {
      QComponent* c = q_parse(text);
      if (c != nullptr) kept.emplace_back(text);
      q_component_free(c);
    }
    if (kept.empty()) defect("no dictionary expression parses");
    return kept;
  }();
  return parsed;
}

class Reader {
 public:
  Reader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() {
    const uint16_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Tokens an edit inserts: everything the grammar knows, and a few bytes it
// does not.
const char* const kTokens[] = {
    "a",  "b",  "i",  "j",  "k",  "z",  ".",  "~",  "|",  ":",  ",",  "'", "0", "1",
    "!",  "2",  "4",  "9",  " ",  "\t", "+",  "*",  "-",  "/",  ">",  "<", "^", "$",
    ">>", ">=", "<<", "<=", "==", "!=", "&&", "||", "^^", "!!", "\v", "(", "A", "\xff",
};

std::string letters_of(std::string_view expression) {
  std::string letters;
  for (char c : expression.substr(0, expression.find('|'))) {
    if (c >= 'a' && c <= 'z' && letters.find(c) == std::string::npos) letters += c;
  }
  return letters;
}

std::string schedule(Reader& in, std::string_view expression) {
  const std::string letters = letters_of(expression);
  std::string splits;
  std::string split_axes;
  std::vector<std::string> levels;
  const int split_count = in.byte() % 3;
  for (int s = 0; s < split_count && !letters.empty(); ++s) {
    const char axis = letters[in.byte() % letters.size()];
    const int factors = 1 + in.byte() % 2;
    std::string entry(1, axis);
    for (int f = 0; f < factors; ++f) {
      static const char* const kFactors[] = {"1", "2", "3", "4", "8", "0", "7", "4294967296"};
      entry += ':';
      entry += kFactors[in.byte() % 8];
    }
    if (split_axes.find(axis) != std::string::npos) continue;
    split_axes += axis;
    if (!splits.empty()) splits += ", ";
    splits += entry;
    for (int f = 1; f <= factors; ++f)
      levels.push_back(std::string(1, axis) + std::string(f, '\''));
  }
  for (char axis : letters) levels.emplace_back(1, axis);

  std::vector<std::string> order;
  switch (in.byte() % 4) {
    case 0:
      break;
    case 1:
    case 2: {
      order = levels;
      std::sort(order.begin(), order.end());
      for (std::size_t k = order.size(); k > 1; --k) std::swap(order[k - 1], order[in.byte() % k]);
      const uint8_t directives = in.byte();
      const char* const kDirectives[] = {"0", "1", "!"};
      for (int d = 0; d < 3; ++d) {
        if ((directives >> d & 1) == 0) continue;
        const std::size_t at = (directives >> 3) % (order.size() + 1);
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(at), kDirectives[d]);
      }
      break;
    }
    case 3: {
      const int count = in.byte() % 6;
      for (int k = 0; k < count; ++k) {
        const uint8_t item = in.byte();
        if (item % 4 == 3 || letters.empty()) {
          order.emplace_back(1, "01!"[item / 4 % 3]);
        } else {
          order.push_back(std::string(1, letters[item / 4 % letters.size()]) +
                          std::string(item % 4, '\''));
        }
      }
      break;
    }
  }
  std::string text(expression.substr(0, expression.find('|')));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  text += " | " + splits + " |";
  for (const auto& item : order) text += " " + item;
  return text;
}

std::string edited(Reader& in, std::string text) {
  const int edits = 1 + in.byte() % 3;
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = in.byte() % (text.size() + 1);
    const uint8_t edit = in.byte();
    const std::string token = kTokens[edit / 3 % std::size(kTokens)];
    switch (edit % 3) {
      case 0:
        if (at < text.size()) text.replace(at, 1, token);
        break;
      case 1:
        text.insert(at, token);
        break;
      case 2:
        if (at < text.size()) text.erase(at, 1);
        break;
    }
  }
  return text;
}

// A decoded component and the same in the tool's syntax.
struct Built {
  QComponent* component = nullptr;
  std::string source;
};

class Decoder {
 public:
  explicit Decoder(Reader& in) : in_(in) {}

  Built term(int depth) {
    int kind = in_.byte() % 16;
    if (depth > 6 || leaves_ >= 16) kind = 0;
    const auto& dict = dictionary();
    switch (kind) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        return leaf(dict[in_.u16() % dict.size()]);
      case 5:
      case 6: {
        const std::string& base = dict[in_.u16() % dict.size()];
        return leaf(schedule(in_, base));
      }
      case 7: {
        const std::string& base = dict[in_.u16() % dict.size()];
        return leaf(edited(in_, base));
      }
      case 8: {
        const int length = in_.byte() % 64;
        std::string text;
        for (int k = 0; k < length; ++k) text += static_cast<char>(in_.byte());
        return leaf(text);
      }
      case 9:
        return {q_identity(), "identity"};
      case 10:
        return binary(depth, q_pair, "pair");
      case 11:
        return binary(depth, q_chain, "chain");
      case 12:
        return binary(depth, q_fanout, "fanout");
      case 13:
        return binary(depth, q_compose, "compose");
      case 14: {
        Built inner = term(depth + 1);
        Built out{q_swap(inner.component), "swap(" + inner.source + ")"};
        q_component_free(inner.component);
        return out;
      }
      case 15: {
        Built inner = term(depth + 1);
        const std::size_t index = bind_index(in_.byte());
        Built out{q_bind_input(inner.component, index),
                  "bind_input(" + inner.source + ", " + std::to_string(index) + ")"};
        q_component_free(inner.component);
        return out;
      }
    }
    std::abort();
  }

 private:
  static std::size_t bind_index(uint8_t b) {
    switch (b) {
      case 252:
        return 4;
      case 253:
        return 255;
      case 254:
        return std::size_t{1} << 32;
      case 255:
        return SIZE_MAX;
    }
    return b % 4;
  }

  Built leaf(const std::string& text) {
    ++leaves_;
    QComponent* c = q_parse(text.c_str());
    if (c != nullptr) return {c, text};
    return {q_identity(), "identity"};
  }

  template <class Combinator>
  Built binary(int depth, Combinator combinator, const char* name) {
    Built first = term(depth + 1);
    Built second = term(depth + 1);
    Built out{combinator(first.component, second.component),
              std::string(name) + "(" + first.source + ", " + second.source + ")"};
    q_component_free(first.component);
    q_component_free(second.component);
    return out;
  }

  Reader& in_;
  int leaves_ = 0;
};

// The boundary queries; whether they succeed.
bool query_boundary(const QComponent* c, std::size_t& inputs) {
  size_t outputs = 0;
  const bool counted = q_component_input_count(c, &inputs) == 0;
  const bool output_counted = q_component_output_count(c, &outputs) == 0;
  if (counted != output_counted) defect("the boundary queries disagree");
  if (!counted) {
    if (q_error() == nullptr) defect("a boundary query failed without a message");
    return false;
  }
  std::vector<uint32_t> states(inputs + 1, 7);
  if (q_component_input_states(c, states.data()) != 0)
    defect("input states failed after the count");
  for (std::size_t k = 0; k < inputs; ++k) {
    if (states[k] > 1) defect("an input state is neither Free nor Bound");
  }
  if (states[inputs] != 7) defect("input states wrote past the input count");
  return true;
}

// q_code for one device: whether it gave text.
bool code(const QComponent* c, Device device, bool print) {
  char* text = q_code(c, device);
  if (print) {
    std::fprintf(stderr, "  %s: %s\n", device == Cpu ? "cpu" : "cuda",
                 text != nullptr ? "text" : q_error());
  }
  if (text == nullptr) {
    const char* message = q_error();
    if (message == nullptr || message[0] == '\0') defect("q_code failed without a message");
    return false;
  }
  if (text[0] == '\0') defect("q_code gave empty text");
  q_string_free(text);
  return true;
}

// What `quarn explain` prints, step by step as it does, and its --dot graph.
void explain(const compiler::ir::component::Component& component) {
  namespace pipeline = compiler::pipeline;
  auto graph = pipeline::to_node_graph(component);
  if (!graph) return;
  (void)compiler::ir::node::print_node_graph(*graph);
  auto stages = pipeline::to_stage_program(*graph);
  if (!stages) return;
  (void)compiler::ir::stage::print_stage_program(*stages);
  auto kernels = pipeline::to_kernel_program(*stages);
  if (!kernels) return;
  (void)compiler::ir::kernel_program::print_kernel_program(*kernels);
  auto plan = pipeline::to_exec_plan(*kernels);
  if (!plan) return;
  (void)compiler::ir::exec_plan::print_exec_plan(*plan);
  (void)quarn_tool::dot::render({component, *graph, *stages, *kernels, *plan});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  Built built = Decoder(in).term(0);
  if (built.component == nullptr) defect("a combinator of non-null components failed");
  static const bool print = std::getenv("QUARN_FUZZ_PRINT") != nullptr;
  if (print) std::fprintf(stderr, "component: %s\n", built.source.c_str());

  std::size_t inputs = 0;
  const bool bounded = query_boundary(built.component, inputs);
  const bool cpu = code(built.component, Cpu, print);
  const bool cuda = code(built.component, Cuda, print);
  if ((cpu || cuda) && !bounded) defect("rendered a component whose boundary fails");

  const auto& component = built.component->value;
  // The contract is read off the node graph the pipeline builds.
  auto graph = compiler::pipeline::to_node_graph(component);
  if (cpu || cuda) {
    if (!graph) defect("rendered a component that does not lower to a node graph");
    const auto contract = compiler::analysis::call_contract::derive_call_contract(*graph);
    if (contract.input_ranks.size() != inputs) defect("the contract's input count differs");
  }
  explain(component);
  q_component_free(built.component);
  return 0;
}
