#include "backends/c/fast_accumulate.h"

#include <string_view>

#include <fmt/format.h>

#include "backends/c/fmt.h"

namespace compiler::backends::c::fast {

namespace {

using ir::common::Op;

// `a op b` as C text.
std::string combine(Op op, const std::string& a, const std::string& b) {
  switch (op) {
    case Op::Add:
      return ::fmt::format("{} + {}", a, b);
    case Op::Mul:
      return ::fmt::format("{} * {}", a, b);
    case Op::Max:
      return ::fmt::format("quarn_fmaxf({}, {})", a, b);
    default:
      return ::fmt::format("quarn_fminf({}, {})", a, b);
  }
}

// The value that leaves the other operand unchanged: -0 for a sum (so that
// a sum of -0 stays -0), NaN for max and min (which both ignore it).
std::string identity(Op op) {
  switch (op) {
    case Op::Add:
      return "-0.0f";
    case Op::Mul:
      return "1.0f";
    default:
      return "NAN";
  }
}

std::string clause(Op op) {
  switch (op) {
    case Op::Add:
      return "+";
    case Op::Mul:
      return "*";
    case Op::Max:
      return "quarn_max";
    default:
      return "quarn_min";
  }
}

std::string total(const LaneAccumulator& a) {
  return a.name + "_total";
}

// Combines `count` partials of each accumulator pairwise into entry 0, as
// loops over `k`, each preceded by `pragma`.
std::string fold_text(const std::vector<LaneAccumulator>& accumulators, const std::string& k,
                      std::size_t count, std::string_view pragma) {
  std::string fold;
  for (std::size_t width = count / 2; width > 0; width /= 2) {
    std::string level;
    for (const LaneAccumulator& a : accumulators)
      level += ::fmt::format("\n  {0}[{1}] = {2};", a.name, k,
                             combine(a.op, ::fmt::format("{}[{}]", a.name, k),
                                     ::fmt::format("{}[{} + {}]", a.name, k, width)));
    fold += ::fmt::format("{0}for (size_t {1} = 0; {1} < {2}; ++{1}) {{{3}\n}}\n", pragma, k, width,
                          level);
  }
  return fold;
}

// One block of whole rows of lanes: partials per lane, combined pairwise
// into the totals. The combining levels are simd loops too: otherwise cc
// unrolls them first and adds the lanes one at a time.
std::string block_text(std::size_t id, const std::string& var,
                       const std::vector<LaneAccumulator>& accumulators,
                       const std::function<std::string(const std::vector<std::string>&)>& body) {
  const std::string k = ::fmt::format("q_k{}", id), c = ::fmt::format("q_c{}", id);
  std::string decls, init, fold;
  std::vector<std::string> lanes;
  for (const LaneAccumulator& a : accumulators) {
    decls += ::fmt::format("float {}[{}];\n", a.name, kLanes);
    init += ::fmt::format("\n  {}[{}] = {};", a.name, k, identity(a.op));
    lanes.push_back(::fmt::format("{}[{}]", a.name, k));
  }
  fold = fold_text(accumulators, k, kLanes, "#pragma omp simd\n");
  for (const LaneAccumulator& a : accumulators)
    fold += ::fmt::format("{} = {};\n", total(a), combine(a.op, total(a), a.name + "[0]"));
  return ::fmt::format(
      "{0}for (size_t {1} = 0; {1} < {2}; ++{1}) {{{3}\n}}\n"
      "for (size_t {4} = q_b{5}; {4} < q_b{5}_end; {4} += {2}) {{\n"
      "  #pragma omp simd\n"
      "  for (size_t {1} = 0; {1} < {2}; ++{1}) {{\n"
      "    const size_t {6} = {4} + {1};\n{7}\n  }}\n}}\n{8}",
      decls, k, kLanes, init, c, id, var, fmt::indent(fmt::indent(body(lanes))), fold);
}

// The elements after the last whole row of lanes.
std::string tail_text(std::size_t id, const std::string& var,
                      const std::vector<LaneAccumulator>& accumulators,
                      const std::function<std::string(const std::vector<std::string>&)>& body) {
  std::string decls, clauses, fold;
  std::vector<std::string> names;
  for (const LaneAccumulator& a : accumulators) {
    decls += ::fmt::format("float {} = {};\n", a.name, identity(a.op));
    clauses += ::fmt::format(" reduction({}:{})", clause(a.op), a.name);
    fold += ::fmt::format("\n{} = {};", total(a), combine(a.op, total(a), a.name));
    names.push_back(a.name);
  }
  const std::string loop = ::fmt::format(
      "{0}#pragma omp simd{1}\nfor (size_t {2} = q_e{3}; {2} < q_n{3}; ++{2}) {{\n{4}\n}}{5}",
      decls, clauses, var, id, fmt::indent(body(names)), fold);
  return ::fmt::format("{{\n{}\n}}", fmt::indent(loop));
}

}  // namespace

std::string lane_reduction_text(
    std::size_t id, const std::string& var, const std::string& extent,
    const std::vector<LaneAccumulator>& accumulators,
    const std::function<std::string(const std::vector<std::string>&)>& body) {
  std::string head =
      ::fmt::format("const size_t q_n{0} = {1};\nconst size_t q_e{0} = q_n{0} - q_n{0} % {2};\n",
                    id, extent, kLanes);
  std::string store;
  for (const LaneAccumulator& a : accumulators) {
    const bool sum = a.op == Op::Add;
    head += ::fmt::format("{} {} = {};\n", sum ? "double" : "float", total(a), a.place);
    store += ::fmt::format("\n{} = {};", a.place, sum ? "(float)" + total(a) : total(a));
  }
  const std::string blocks = ::fmt::format(
      "for (size_t q_b{0} = 0; q_b{0} < q_e{0}; q_b{0} += {1}) {{\n"
      "  const size_t q_b{0}_end = q_e{0} - q_b{0} < {1} ? q_e{0} : q_b{0} + {1};\n{2}\n}}\n",
      id, kLaneBlock, fmt::indent(block_text(id, var, accumulators, body)));
  return ::fmt::format("{{\n{}\n}}",
                       fmt::indent(head + blocks + tail_text(id, var, accumulators, body) + store));
}

std::string jam_text(std::size_t id, const std::string& var, const std::string& extent,
                     const std::string& inner_var, const std::string& inner_extent,
                     const std::vector<LaneAccumulator>& accumulators,
                     const std::function<std::string(const std::vector<std::string>&)>& body,
                     const std::string& inner_loop) {
  const std::string k = ::fmt::format("q_k{}", id), u = ::fmt::format("q_u{}", id);
  std::string decls, init, fold, store;
  std::vector<std::string> rows;
  for (const LaneAccumulator& a : accumulators) {
    decls += ::fmt::format("float {}[{}];\n", a.name, kJamRows);
    init += ::fmt::format("\n  {}[{}] = {};", a.name, k, identity(a.op));
    rows.push_back(::fmt::format("{}[{}]", a.name, k));
    store += ::fmt::format("\n{} = {};", a.place, combine(a.op, a.place, a.name + "[0]"));
  }
  fold = fold_text(accumulators, k, kJamRows, "");
  const std::string element = ::fmt::format(
      "{0}for (size_t {1} = 0; {1} < {2}; ++{1}) {{{3}\n}}\n"
      "for (size_t {1} = 0; {1} < {2}; ++{1}) {{\n"
      "  const size_t {4} = {5} + {1};\n{6}\n}}\n{7}{8}",
      decls, k, kJamRows, init, var, u, fmt::indent(body(rows)), fold, store.substr(1));
  const std::string text = ::fmt::format(
      "const size_t q_n{0} = {1};\n"
      "size_t {2} = 0;\n"
      "for (; q_n{0} - {2} >= {3}; {2} += {3}) {{\n"
      "  for (size_t {4} = 0; {4} < {5}; ++{4}) {{\n{6}\n  }}\n}}\n"
      "for (size_t {7} = {2}; {7} < q_n{0}; ++{7}) {{\n{8}\n}}",
      id, extent, u, kJamRows, inner_var, inner_extent, fmt::indent(fmt::indent(element)), var,
      fmt::indent(inner_loop));
  return ::fmt::format("{{\n{}\n}}", fmt::indent(text));
}

}  // namespace compiler::backends::c::fast
