/*
 * Maps an error message to one line of advice. It searches a fixed, ordered table of message
 * fragments, each paired with a hint, for the first fragment that occurs anywhere in the message.
 * The table is grouped by where the messages arise: parsing, validation of one expression,
 * combinators, fusion directives, online reductions and running a program. Matching is by plain
 * substring, so the order of the table, and the quote or backquote characters kept inside some
 * fragments, decide which hint a message gets.
 */
#include "quarn/hints.h"

#include <array>

namespace quarn_tool::hints {

namespace {

// A fragment of a message and the hint for it. The first entry whose
// fragment occurs in the message wins, so a fragment that is part of a
// longer one comes after it.
struct Hint {
  // Matched as an exact substring, case and punctuation included. Some fragments keep surrounding
  // double quotes so that they match only the quoted phrase in a message: `"expected axis"` with
  // its closing quote cannot match the longer "expected axis, `!`, or operand in permutation".
  std::string_view fragment;
  // Returned as is and never formatted, so it holds no placeholders. Each hint is a static
  // literal.
  std::string_view hint;
};

// The element type and the count are both deduced from the initialisers. Order decides overlapping
// matches: "split references unknown local axis" comes before "references unknown local axis". A
// split message therefore gets the split hint and not the loop-order one, because the shorter
// fragment also occurs in it. Where two fragments give the same text, as "output pattern repeats
// axis" and "repeats axis `" do, the order does not change the result. No fragment is empty, so
// none matches every message.
constexpr std::array kHints = {
    // Parse errors.
    Hint{"\"expected q-expression\"", "the source is empty: write an expression such as `ij ~ i`"},
    Hint{"expected operator after input pattern",
         "put an operator between two inputs (`ij * jk ~ ijk`); a pattern is letters with no "
         "spaces inside"},
    Hint{"expected `~` between inputs and output",
         "write `~` and the output's pattern after the inputs: `ij ~ i`"},
    Hint{"scalar pattern must be `.`", "a scalar is written as one `.`; a tensor as letters a-z"},
    Hint{"\"expected pattern\"",
         "a pattern is one letter a-z per dimension (`ij`), or `.` for a scalar"},
    Hint{"expected `:` after split axis", "a split is AXIS:FACTOR, for example `j:4` or `j:4:2`"},
    Hint{"\"expected integer\"", "a split factor is a whole number, for example `j:4`"},
    Hint{"\"invalid integer\"", "a split factor must fit in 64 bits; use a small one such as 4"},
    Hint{"expected second `|` in schedule",
         "a schedule is `| SPLITS | ORDER`: `ij ~ i | j:4 | i j j'`, or `ij ~ i || j i`"},
    Hint{"\"expected axis\"",
         "after `|` come the splits (`j:4`) or a second `|`: `ij ~ i | j:4 |` or `ij ~ i || i j`"},
    Hint{"expected operand `0` or `1`",
         "in the loop order, `0` and `1` name the expression's inputs; no other digit is allowed"},
    Hint{"expected axis, `!`, or operand in permutation",
         "the loop order holds axis letters with their ' marks, `0`, `1` and `!`, separated by "
         "spaces"},
    Hint{"unexpected trailing input",
         "one expression ends here; combine several with chain(A, B) and the other combinators "
         "(quarn help combinators)"},
    Hint{"unknown combinator",
         "the combinators are chain, compose, fanout, pair, swap, bind_input and identity"},
    // Validation of one expression ("expr N: ..."), N counting from 0.
    Hint{"axes must be [a-z]", "axes are the lower-case letters a to z"},
    Hint{"output pattern repeats axis",
         "each letter is one dimension of a tensor; name the dimensions with different letters"},
    Hint{"shape repeats index",
         "each letter is one dimension of a tensor; name the dimensions with different letters"},
    Hint{"does not appear in the input",
         "every output axis must come from an input; to repeat values along a new axis, read a "
         "tensor that has it: `ij + i ~ ij`"},
    Hint{"is only valid in unary pointwise form",
         "`!!` takes one input and keeps its axes: `!!ij ~ ij`"},
    Hint{"`Log` is only valid in unary form", "`$` takes one input: `$ij ~ ij`"},
    Hint{"is not reducible",
         "only + * > < && || ^^ reduce; compute the values first, then reduce them: "
         "chain(-ij ~ ij, ij ~ i)"},
    Hint{"must be pointwise; output axes must match the union of input axes",
         "two inputs combine element by element, so the output has every axis of both; "
         "reduce in a second step: chain(ij * jk ~ ijk, ijk ~ ik)"},
    Hint{"split references unknown local axis", "a split names one of the expression's letters"},
    Hint{"split entry for axis",
         "give each axis one split; several levels go in one entry: `j:4:2`"},
    Hint{"references unknown local axis", "the loop order names only the expression's letters"},
    Hint{"references nonexistent split part",
         "an axis split with N factors has the levels j, j', ... with up to N ' marks"},
    Hint{"permutation repeats axis part", "name each loop level once in the loop order"},
    Hint{"permutation references nonexistent input",
         "`1` names the second input; an expression with one input only has `0`"},
    Hint{"duplicate compute directive", "write `0` (or `1`) at most once in the loop order"},
    Hint{"duplicate output init directive", "write `!` at most once in the loop order"},
    Hint{"output init directive is only valid for reductions",
         "`!` places a reduction's accumulator; this expression reduces nothing: remove it"},
    Hint{"output init cannot appear before output axis part",
         "an accumulator holds one output element, so `!` goes after every output loop: "
         "`ij ~ i | | i ! j`"},
    Hint{"permutation must list each local axis part exactly once",
         "the loop order names every loop level once: each letter, and j' (j'' ...) for a "
         "split axis"},
    Hint{"has split factor 0", "a split factor is at least 1: `j:4`"},
    Hint{"split factor of `", "a split factor is at least 1: `j:4`"},
    Hint{"multiply to more than",
         "the factors of one axis multiply to a loop length; keep them small, such as `j:4:2`"},
    Hint{"repeats axis `",
         "each letter is one dimension of a tensor; name the dimensions with different letters"},
    Hint{"but is fed by the output of expr",
         "an output feeds the next part's first free input; its letters there must be as many as "
         "its dimensions (`chain(ij ~ i, i ~ i)`)"},
    Hint{"but is program input",
         "parts that share an input read one tensor, so they name it with as many letters"},
    Hint{"has split factor product over",
         "the factors of one axis multiply to a loop length; keep them small, such as `j:4:2`"},
    // Combinators.
    Hint{"cannot bind nonexistent input",
         "inputs count from 0; `quarn check` shows how many a part has"},
    Hint{"is already bound", "bind each input once"},
    // Fusion (compute directives).
    Hint{"which no expression produces",
         "`0`/`1` fuses the expression that produces that input, but a program input has none: "
         "remove the directive, or chain a producer before this expression"},
    Hint{"runs the loops they share in another order",
         "a fused expression must loop over the shared axes in the consumer's order: write its "
         "loop order like the consumer's (`ij * jk ~ ijk | | i k j` into `ijk ~ ik | | i k j 0`)"},
    Hint{"give both the same split",
         "a fused expression and its consumer share the loops of a shared axis, so they must split "
         "it alike"},
    Hint{"ambiguously aligns with consumer index",
         "name the fused expression's reduced axis with a letter the consumer does not loop over"},
    Hint{"shared non-root compute-at placement",
         "an expression fused into two places must be computed at the same point in both: use the "
         "same directive position, or fuse it in one place only"},
    Hint{"left fused actions hoisted to unavailable",
         "place the directive where every loop the fused expression needs is open: move `0`/`1` "
         "further in"},
    // Online reductions: a fused reduction read inside the loop it reduces.
    Hint{"fused reduction axis is consumed before completion",
         "this reduction is read before it is complete, inside its own loop; only a running sum "
         "(+) or maximum (>) can be corrected: fuse it before that loop (`| | i 1 k`) or not at "
         "all"},
    Hint{"requires a division use before accumulation",
         "a running sum may only be used as a divisor (`ik / i ~ ik`) before it is summed"},
    Hint{"requires a subtraction use before exponentiation",
         "a running maximum must be subtracted from the values (`ik - i ~ ik`) first"},
    Hint{"requires exponentiation before accumulation",
         "exponentiate the difference (`^ik ~ ik`) before it is summed"},
    Hint{"does not scale with that value",
         "a running value may only pass through - and ^ (maximum) or / (sum) on its way to the "
         "sum that corrects it"},
    Hint{"are made from the running",
         "a running value may reach only one operand of an expression"},
    Hint{"reached unsupported accumulator",
         "the running value must end in a sum (+) whose output keeps the running value's axes; "
         "fuse it with `0`/`1` into that sum"},
    Hint{"hoisted to a non-accumulator stage",
         "a running value must be summed inside the same fused loop nest: fuse its uses into a "
         "sum (`ik ~ i | | i k 0`)"},
    Hint{"reached root without an accumulator",
         "a running value must be summed inside the same fused loop nest: fuse its uses into a "
         "sum (`ik ~ i | | i k 0`)"},
    Hint{"stores them whole while",
         "fuse the running value into a sum that loops over the axis it reduces"},
    Hint{"does not reach its consumer",
         "the sum that corrects a running value must keep the running value's output axes"},
    // Running a program.
    Hint{"but must equal input", "one letter names both dimensions, so their lengths must agree"},
    Hint{"threads per block (at most 1024)",
         "split the output axis so that one block runs at most 1024 elements"},
};

}  // namespace

// Returns the hint of the earliest table entry whose fragment occurs in `message`. If none occurs,
// it returns nothing, and an empty message therefore always gets nothing. The result views a
// static literal and does not depend on the lifetime of `message`.
std::optional<std::string_view> hint_for(std::string_view message) {
  // A linear scan over every entry. Each step is a substring search, so the cost grows with the
  // table size times the message length.
  for (const Hint& entry : kHints) {
    // Returns at the first hit, which is what makes the table order meaningful. Later entries that
    // would also match are never consulted.
    if (message.find(entry.fragment) != std::string_view::npos) return entry.hint;
  }
  // No fragment occurs in the message, so no hint is offered.
  return std::nullopt;
}

}  // namespace quarn_tool::hints
