/*
 * Holds the fixed texts of `quarn help` as compile-time string views and looks one up by topic.
 * text maps the empty topic to the usage summary, and any other topic to one of three guide
 * sections through a small name-to-text table, returning nothing when no name matches. topics
 * separately lists the same three section names. Every text is a string literal with static
 * storage, so the views handed out stay valid for the whole run of the program.
 */
#include "quarn/help.h"

#include <algorithm>
#include <array>
#include <utility>

namespace quarn_tool::help {

namespace {

// A raw string literal, so backquotes, quotes, `$` and `|` print exactly as written. The text
// starts right after `R"(` with "usage:" and ends with the newline before `)"`, as the other three
// texts do. Its `quarn help [operators|schedule|combinators]` line names the topics in the same
// order as kSections and topics(), and the three places must be kept in step.
constexpr std::string_view kSummary =
    R"(usage: quarn check SOURCE
       quarn code SOURCE [--device cpu|cuda] [--auto|--as-written] [--fast|--exact]
                  [--threads N]
       quarn explain SOURCE [--dot] [--auto|--as-written]
       quarn run SOURCE [INPUT.npy...] [-o OUT.npy]... [--device cpu|cuda] [--time]
                 [--runs N] [--full] [--no-cache] [--auto|--as-written]
                 [--fast|--exact] [--threads N]
       quarn schedule SOURCE [INPUT.npy...] [--device cpu|cuda] [--time]
                      [--fast|--exact] [--threads N]
       quarn cache [clear]
       quarn help [operators|schedule|combinators]

commands:
  check    parse and validate; print the input states and the output count
  code     print the generated C (or CUDA) source
  explain  print the node graph, stage program, kernel program and execution
           plan; with --dot, the expressions and kernels as a Graphviz graph
  run      compile and run on .npy inputs (float32; float64, int32 and int64
           are converted), write each output to its -o file (one -o per
           output, in order) or print them all (an output of more than 1000
           elements as its corners around "...", unless --full); --time then
           reports the compile time and the median execution time over more
           runs (at least 5 and until half a second has passed, or --runs N);
           compiled programs are kept in the compile cache ($QUARN_CACHE_DIR,
           else $XDG_CACHE_HOME/quarn, else ~/.cache/quarn) unless --no-cache
           or QUARN_CACHE_DIR= (empty)
  schedule print the program with the schedules the compiler chooses for
           its expressions written without one, for the tier run builds in
           (--fast by default); --time reports the search; with inputs,
           times the choice, the program as written and a few other
           candidates on them (CPU) and prints the fastest
  cache    show the compile cache's directory, entries and size; `clear`
           removes its entries

code and run give every expression written without a schedule the loop
order and fusion the compiler chooses (--auto, the default); expressions with
a schedule keep theirs. --as-written compiles the program exactly as written.
explain shows the program as written, or with --auto the chosen one.

code tiers (CPU only; the CUDA text is the same in both):
  --exact      the specified C text and cc command: the default of `code`
  --fast       vectorised C built for this machine, sums at least as accurate
               as numpy's, NaN and infinities kept: the default of `run`
  --threads N  with the fast tier, run each large kernel on up to N threads
               (default 1); results are the same for every N

the language: one expression is  INPUT [OP INPUT] ~ OUTPUT [| SPLITS | ORDER]
  a pattern has one axis letter a-z per dimension (ij: a matrix), or is . (scalar)
  ij * jk ~ ijk        two inputs: element by element, output has every axis
  ij ~ i               one input: axes missing from the output are reduced
                       (no operator means +: the row sums)
  >ij ~ i              row maxima;  -ij ~ ij  negation;  ^ij ~ ij  e^x
  ij + i ~ ij          an axis missing from one input is broadcast
  ij ~ i | j:4 | i j j'   schedule: j split into loops j and j' (4 long),
                       then the loop order, outermost first
  ijk ~ ik | | i k j 0    0: compute input 0's expression inside these loops

SOURCE (quoted for the shell) is one expression or a composition:
  chain(ij * jk ~ ijk, ijk ~ ik)   a matrix product: the first feeds the second
  fanout(identity, ij ~ i)         a matrix and its row sums
  also compose, pair, swap, bind_input (quarn help combinators)

more: quarn help operators | schedule | combinators; the guide is
docs/language.md and every message is explained in docs/errors.md

exit status: 0 success, 1 the program or its data failed, 2 bad command line
)";

// The columns are aligned with spaces for a fixed-width terminal, so a changed row must keep the
// alignment. The rules stated here can be checked by hand: for example `>ij ~ i` over a row of
// length 0 yields the identity of Max, -inf, and over a row of only NaN also -inf, because fmaxf
// drops a NaN operand when the other operand is a number.
constexpr std::string_view kOperators =
    R"(operators: written before the only input (-ij ~ ij) or between two (ij - ij ~ ij)

token name  one input, pointwise   two inputs     reduces an axis to
  +   Add   x                      x + y          the sum
  *   Mul   x                      x * y          the product
  -   Sub   -x                     x - y          (not reducible)
  /   Div   1 / x                  x / y          (not reducible)
  >   Max   fmaxf(0, x)  (ReLU)    fmaxf(x, y)    the maximum
  <   Min   fminf(0, x)            fminf(x, y)    the minimum
  ^   Pow   e^x                    powf(x, y)     (not reducible)
  $   Log   logf(x)                (refused)      (not reducible)
  >>  Gt    x > 0                  x > y          (not reducible)
  >=  Ge    x >= 0                 x >= y         (not reducible)
  <<  Lt    x < 0                  x < y          (not reducible)
  <=  Le    x <= 0                 x <= y         (not reducible)
  ==  Eq    x == 0                 x == y         (not reducible)
  !=  Ne    x != 0                 x != y         (not reducible)
  &&  And   x                      x && y         1 if all are nonzero
  ||  Or    x                      x || y         1 if any is nonzero
  ^^  Xor   x                      x ^^ y         1 if an odd number are nonzero
  !!  Not   1 if x == 0, else 0    (refused)      (refused)

No operator means +. Comparisons and logic give 1 or 0; any nonzero value,
NaN included, counts as true. Values are float32 with C's meaning: NaN and
infinities propagate through + - * / ^ $, and a comparison with NaN is 0
except !=, which is 1. Max and min ignore a NaN operand when the other one
is a number (fmaxf): >ij ~ i skips NaN elements, a row of NaN gives -inf,
and the one-input >x gives 0 for a NaN. An empty axis reduces to the
identity: 0 for + || ^^, 1 for * &&, -inf for >, +inf for <.

Sums are float32: the default (exact) tier adds one element after the
other in loop order, so the error can grow with the length of the axis;
the fast tier adds in blocks, at least as accurately as numpy's pairwise
sum.
)";

// Worked split example for an axis of length 10: `j:4` gives j 3 steps (ceil(10/4)) and j' 4
// steps, so 12 positions j*4 + j' from 0 to 11, and 10 and 11 are skipped. `j:4:2` gives j 2 steps
// (ceil(10/8)), j' 4 and j'' 2, so 16 positions j*8 + j'*2 + j'', of which 10 to 15 are skipped.
constexpr std::string_view kSchedule =
    R"(schedule: EXPRESSION | SPLITS | ORDER     (both parts may be empty: ij ~ i ||)

SPLITS, separated by commas: AXIS:F1[:F2...] makes loop levels of one axis,
outermost first. j:4 gives j (ceil(n/4) steps) and j' (4 steps), the element
j*4 + j'; j:4:2 gives j (ceil(n/8)), j' (4) and j'' (2), the element
j*8 + j'*2 + j''. Steps past the end of the axis are skipped.

ORDER lists the loops outermost first: every level of every axis exactly
once (j j' j''), among which these directives may stand, each at most once:
  0   compute input 0 here: the expression that produces input 0 is fused
      into this loop nest at this point, reusing the loops written before
      it, instead of running as a kernel of its own
  1   the same for input 1
  !   set the reduction's accumulator to its identity here (reductions
      only; after every output loop level)
A directive before the first axis stands outside all loops.

Without ORDER the loops are the output's axes in output order, then the
reduced axes in the order they first appear, each axis's levels together;
the accumulator is set inside the innermost output loop; nothing is fused.

  ij ~ i | j:4 | i j j'        row sums, the row read in blocks of 4
  ij ~ j | | i j               column sums, the matrix read row by row
  ijk ~ ik | | i k j 0         the expression feeding input 0, computed for
                               each (i, k, j) inside this loop nest
  ij ~ . | | ! i j             a full sum, accumulator set before all loops
)";

// Worked example of the input and output rules: in `chain(ij * jk ~ ijk, ijk ~ ik)`, A has two
// Free inputs and one output. That output feeds B's only input, so the program's inputs are A's
// two, and its single output is B's. This is why the example reads "A B -> A B". Longer argument
// lists nest to the left, as stated.
constexpr std::string_view kCombinators =
    R"(combinators: build a program from smaller ones (SOURCE syntax of the tool)

Every part has inputs (each Free or Bound) and outputs. Feeding a part
means its Free inputs, in order, take the values; a Bound input is never
fed and stays an input of the whole program, like the unfed ones.

  chain(A, B)        A runs, its outputs feed B's first Free inputs.
                     inputs: A's, then B's unfed ones
                     outputs: A's unconsumed ones, then B's
  compose(A, B)      chain(B, A) with A's outputs listed first
  fanout(A, B)       A and B read the same values: B's first Free inputs
                     are A's first Free inputs (as many as both have)
                     inputs: A's, then B's unshared ones
                     outputs: A's, then B's
  pair(A, B)         side by side: inputs A's then B's, outputs A's then B's
  swap(A)            A with its first two outputs exchanged
  bind_input(A, N)   A with input N (from 0) marked Bound
  identity           one input, passed through as the output

chain, compose, fanout and pair take more parts: chain(A, B, C) is
chain(chain(A, B), C). Inputs are numbered in the order the rules give,
and are the order of the INPUT.npy files of quarn run.

  chain(ij * jk ~ ijk, ijk ~ ik)           A B -> A B (matrix product)
  fanout(identity, >ik ~ i)                X -> X, row maxima of X
  chain(fanout(identity, >ik ~ i), ik - i ~ ik)
                                           X -> X minus its row maxima
  pair(ij ~ i, ij ~ j)                     X Y -> row sums of X, column sums of Y
)";

// Maps each section name to its text; the declared size 3 must equal the number of entries. Names
// are compared exactly, case included, so "Schedule" is not a topic.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kSections = {{
    {"operators", kOperators},
    {"schedule", kSchedule},
    {"combinators", kCombinators},
}};

}  // namespace

// Resolves a topic in two steps: the empty topic first, then a search of the section table.
std::optional<std::string_view> text(std::string_view topic) {
  // Checked before the search, so the empty string never reaches kSections and needs no entry
  // there.
  if (topic.empty()) return kSummary;
  // The projection compares each entry's `.first` with `topic` by `==`, scanning the three entries
  // in order and stopping at the first equal name.
  const auto found =
      std::ranges::find(kSections, topic, &std::pair<std::string_view, std::string_view>::first);
  // An unknown name, such as "help" or "Operators", gives an empty optional; the text is never
  // guessed from a prefix.
  if (found == kSections.end()) return std::nullopt;
  // The view points into a static literal, so the caller may keep it.
  return found->second;
}

// Returns the same three names as kSections, in the same order, but as a separate list, so a new
// section has to be added to both.
const std::vector<std::string_view>& topics() {
  // A function-local static is built once, on the first call, with initialisation that is safe
  // across threads under C++11. The returned reference therefore stays valid and unchanged for
  // every later call.
  static const std::vector<std::string_view> names = {"operators", "schedule", "combinators"};
  return names;
}

}  // namespace quarn_tool::help
