/*
 * Prints C text for reduction loops that use many independent partial accumulators.
 * lane_reduction_text loads the extent and the element's current value into a total. It runs
 * blocks whose rows of kLanes partials block_text folds pairwise after each block, then a
 * tail_text simd reduction over the last partial row, then stores the total back. jam_text instead
 * runs a column nest in strips, folding kJamRows outer values per column before updating the
 * element or its double strip sum. combine, identity and fold_text give the per-operator pieces
 * both paths share, and every printed name carries the loop's id.
 */
#include "backends/c/fast_accumulate.h"

#include <string_view>

#include <fmt/format.h>

#include "backends/c/fmt.h"
#include "ir/defect.h"

namespace compiler::backends::c::fast {

namespace {

using ir::common::Op;

// Lane accumulators exist only for the reductions sum, product, max and min;
// any other operator here is a fault in the pass that chose the loop.
[[noreturn]] void not_a_reduction(Op op) {
  // Stops generation through ir::defect with the operator's numeric value; being [[noreturn]], it
  // lets each switch below end in a default with no return.
  ir::defect("fast accumulate",
             ::fmt::format("operator {} is not a reduction", static_cast<int>(op)));
}

// `a op b` as C text.
std::string combine(Op op, const std::string& a, const std::string& b) {
  switch (op) {
    case Op::Add:
      return ::fmt::format("{} + {}", a, b);
    case Op::Mul:
      return ::fmt::format("{} * {}", a, b);
    case Op::Max:
      return ::fmt::format("quarn_fmaxf({}, {})", a, b);
    case Op::Min:
      return ::fmt::format("quarn_fminf({}, {})", a, b);
    default:
      not_a_reduction(op);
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
    case Op::Max:
    case Op::Min:
      return "NAN";
    default:
      not_a_reduction(op);
  }
}

// The identifier for the tail loop's OpenMP `reduction(id:var)` clause: + and * are built in, and
// max and min are printed as quarn_max and quarn_min.
std::string clause(Op op) {
  switch (op) {
    case Op::Add:
      return "+";
    case Op::Mul:
      return "*";
    case Op::Max:
      return "quarn_max";
    case Op::Min:
      return "quarn_min";
    default:
      not_a_reduction(op);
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
  // The width halves at each level, so count must be a power of two for every partial to be
  // folded. With kLanes = 32 the levels are 16, 8, 4, 2 and 1, each combining entry k with entry k
  // + width, and entry 0 then holds all 32 partials.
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
                       const std::function<std::string(const std::vector<std::string>&)>& body,
                       const std::vector<std::string>& prefetch) {
  const std::string k = ::fmt::format("q_k{}", id), c = ::fmt::format("q_c{}", id);
  // The row of lanes kPrefetchAhead elements on, one hint per cache line
  // (16 floats) of each streamed read. The position is held to the loop's
  // last element, so every address is one the loop itself reads.
  std::string ahead;
  // With kLanes = 32 this gives two hints per address, at 512 and 528 elements past the row start;
  // with no addresses it prints nothing. Each hint rebinds `var` inside its own braces, so the
  // addresses can be written in terms of the loop variable.
  for (std::size_t line = 0; !prefetch.empty() && line < kLanes; line += 16) {
    const std::size_t step = kPrefetchAhead + line;
    ahead +=
        ::fmt::format("  {{\n    const size_t {0} = {1} + {2} < q_n{3} ? {1} + {2} : q_n{3} - 1;\n",
                      var, c, step, id);
    for (const std::string& address : prefetch)
      ahead += ::fmt::format("    __builtin_prefetch({});\n", address);
    ahead += "  }\n";
  }
  std::string decls, init, fold;
  std::vector<std::string> lanes;
  for (const LaneAccumulator& a : accumulators) {
    decls += ::fmt::format("float {}[{}];\n", a.name, kLanes);
    init += ::fmt::format("\n  {}[{}] = {};", a.name, k, identity(a.op));
    lanes.push_back(::fmt::format("{}[{}]", a.name, k));
  }
  // The fold runs after every block, not once at the end, so each lane adds at most kLaneBlock /
  // kLanes = 16 elements in float before the block's result reaches the total.
  fold = fold_text(accumulators, k, kLanes, "#pragma omp simd\n");
  for (const LaneAccumulator& a : accumulators)
    fold += ::fmt::format("{} = {};\n", total(a), combine(a.op, total(a), a.name + "[0]"));
  // q_b and q_b_end are both multiples of kLanes, so stepping q_c by kLanes covers whole rows
  // only. The inner simd loop over q_k needs no bound check, and `var` = q_c + q_k gives lane k
  // the elements at position k modulo kLanes.
  return ::fmt::format(
      "{0}for (size_t {1} = 0; {1} < {2}; ++{1}) {{{3}\n}}\n"
      "for (size_t {4} = q_b{5}; {4} < q_b{5}_end; {4} += {2}) {{\n{9}"
      "  #pragma omp simd\n"
      "  for (size_t {1} = 0; {1} < {2}; ++{1}) {{\n"
      "    const size_t {6} = {4} + {1};\n{7}\n  }}\n}}\n{8}",
      decls, k, kLanes, init, c, id, var, fmt::indent(fmt::indent(body(lanes))), fold, ahead);
}

// The elements after the last whole row of lanes.
std::string tail_text(std::size_t id, const std::string& var,
                      const std::vector<LaneAccumulator>& accumulators,
                      const std::function<std::string(const std::vector<std::string>&)>& body) {
  // Each accumulator becomes a scalar of the same name, started at the identity and reduced over
  // q_e .. q_n - 1. It is then combined into the total once; when no elements remain, that
  // combines the identity and leaves the total unchanged.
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
    const std::function<std::string(const std::vector<std::string>&)>& body,
    const std::vector<std::string>& prefetch) {
  // q_e is the extent rounded down to a multiple of kLanes. For an extent of 1000, q_e = 992: the
  // blocks cover 0..511 and 512..991, and the tail covers 992..999. An extent of 0 runs nothing.
  std::string head =
      ::fmt::format("const size_t q_n{0} = {1};\nconst size_t q_e{0} = q_n{0} - q_n{0} % {2};\n",
                    id, extent, kLanes);
  std::string store;
  for (const LaneAccumulator& a : accumulators) {
    const bool sum = a.op == Op::Add;
    // The total starts from the element's stored value, so the loop adds to it rather than
    // overwriting it; a sum's double total is rounded to float only in the final store.
    head += ::fmt::format("{} {} = {};\n", sum ? "double" : "float", total(a), a.place);
    store += ::fmt::format("\n{} = {};", a.place, sum ? "(float)" + total(a) : total(a));
  }
  // The block end is tested as q_e - q_b < kLaneBlock, so the bound never computes a q_b +
  // kLaneBlock that could wrap in size_t.
  const std::string blocks = ::fmt::format(
      "for (size_t q_b{0} = 0; q_b{0} < q_e{0}; q_b{0} += {1}) {{\n"
      "  const size_t q_b{0}_end = q_e{0} - q_b{0} < {1} ? q_e{0} : q_b{0} + {1};\n{2}\n}}\n",
      id, kLaneBlock, fmt::indent(block_text(id, var, accumulators, body, prefetch)));
  return ::fmt::format("{{\n{}\n}}",
                       fmt::indent(head + blocks + tail_text(id, var, accumulators, body) + store));
}

std::string jam_text(std::size_t id, const std::string& var, const std::string& extent,
                     const std::string& inner_var, const std::string& inner_extent,
                     const std::vector<LaneAccumulator>& accumulators,
                     const std::function<std::string(const std::vector<std::string>&)>& body) {
  // q_s starts each strip of columns, q_j is the column within it, q_u starts each group of
  // kJamRows outer values and q_k is the row within a group.
  const std::string k = ::fmt::format("q_k{}", id), u = ::fmt::format("q_u{}", id);
  const std::string s = ::fmt::format("q_s{}", id), j = ::fmt::format("q_j{}", id);
  // Inside a loop over the strip's columns: the inner variable's value.
  const std::string column = ::fmt::format("const size_t {} = {} + {};\n", inner_var, s, j);
  const auto over_strip = [&](const std::string& text, bool uses_column = true) {
    return ::fmt::format("for (size_t {0} = 0; {0} < q_sw{1}; ++{0}) {{\n{2}\n}}\n", j, id,
                         fmt::indent((uses_column ? column : "") + text));
  };
  std::string strips, init, rows_decls, rows_init, update, store;
  std::vector<std::string> rows, leftover;
  for (const LaneAccumulator& a : accumulators) {
    const bool sum = a.op == Op::Add;
    const std::string strip = ::fmt::format("{}_sum[{}]", a.name, j);
    rows_decls += ::fmt::format("float {}[{}];\n", a.name, kJamRows);
    rows_init += ::fmt::format("\n  {}[{}] = {};", a.name, k, identity(a.op));
    rows.push_back(::fmt::format("{}[{}]", a.name, k));
    leftover.push_back(sum ? strip : a.place);
    const std::string target = sum ? strip : a.place;
    update += ::fmt::format("{} = {};\n", target, combine(a.op, target, a.name + "[0]"));
    if (!sum) continue;
    strips += ::fmt::format("double {}_sum[{}];\n", a.name, kJamStrip);
    init += ::fmt::format("{} = -0.0;\n", strip);
    store += ::fmt::format("{0} = {0} + (float){1};\n", a.place, strip);
  }
  const std::string block = ::fmt::format(
      "{0}for (size_t {1} = 0; {1} < {2}; ++{1}) {{{3}\n}}\n"
      "for (size_t {1} = 0; {1} < {2}; ++{1}) {{\n"
      "  const size_t {4} = {5} + {1};\n{6}\n}}\n{7}{8}",
      rows_decls, k, kJamRows, rows_init, var, u, fmt::indent(body(rows)),
      fold_text(accumulators, k, kJamRows, ""), update);
  // The width is min(q_m - q_s, kJamStrip), which cannot wrap since q_s < q_m; an inner extent of
  // 5000 gives strips of 4096 and 904 columns.
  std::string text =
      ::fmt::format("const size_t q_sw{0} = q_m{0} - {1} < {2} ? q_m{0} - {1} : {2};\n{3}", id, s,
                    kJamStrip, strips);
  if (!init.empty()) text += over_strip(init, false);
  // The group test q_n - q_u >= kJamRows keeps q_u from passing q_n. For an extent of 20, groups
  // start at 0 and 8, and `var` = 16 .. 19 then runs one row at a time into the leftover targets.
  text += ::fmt::format(
      "size_t {0} = 0;\nfor (; q_n{1} - {0} >= {2}; {0} += {2}) {{\n{3}\n}}\n"
      "for (size_t {4} = {0}; {4} < q_n{1}; ++{4}) {{\n{5}\n}}\n",
      u, id, kJamRows, fmt::indent(over_strip(block)), var,
      fmt::indent(over_strip(body(leftover))));
  // Each strip's double sums are added to their elements once, after every row; `place` may use
  // the inner variable, so the column declaration is printed.
  if (!store.empty()) text += over_strip(store);
  return ::fmt::format(
      "{{\n  const size_t q_n{0} = {1};\n  const size_t q_m{0} = {2};\n"
      "  for (size_t {3} = 0; {3} < q_m{0}; {3} += {4}) {{\n{5}\n  }}\n}}",
      id, extent, inner_extent, s, kJamStrip, fmt::indent(fmt::indent(text)));
}

}  // namespace compiler::backends::c::fast
