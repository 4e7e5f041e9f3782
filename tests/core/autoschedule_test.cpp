// Automatic schedules: for programs written the natural way, without any
// schedule, the program compiled with Q_SCHEDULE_AUTO gives the values of
// the program as written, on shapes with extents 0 and 1 too; what it
// chooses is visible through q_autoschedule; written schedules are kept; a
// program that does not compile is reported as without the option.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib.h"
#include "quarn.h"
#include "schedule/auto.h"
#include "support/parse_join.h"
#include "support/random_component.h"

namespace {

using Shapes = std::vector<std::vector<std::size_t>>;

QOptions automatic(std::uint32_t level = Q_LEVEL_EXACT, std::uint32_t threads = 0) {
  return {sizeof(QOptions), level, threads, Q_SCHEDULE_AUTO, nullptr};
}

// The tiers the choice is made for: the cost model weighs recomputing
// against storing differently in each.
struct Tier {
  const char* name;
  QOptions options;
};
const Tier kTiers[] = {
    {"exact", automatic()},
    {"fast", automatic(Q_LEVEL_FAST, 1)},
    {"fast, 2 threads", automatic(Q_LEVEL_FAST, 2)},
};

// Every output of `program` on inputs of `shapes` filled with a fixed
// pattern in [-2, 2), flattened one after another.
std::vector<float> run(QProgram* program, const Shapes& shapes) {
  std::vector<std::vector<float>> data;
  std::vector<Tensor> tensors;
  for (std::size_t j = 0; j < shapes.size(); ++j) {
    std::size_t n = 1;
    for (std::size_t e : shapes[j]) n *= e;
    std::vector<float> d(std::max<std::size_t>(n, 1));
    for (std::size_t k = 0; k < d.size(); ++k)
      d[k] = static_cast<float>((k * 37 + j * 11) % 64) / 16.0f - 2.0f;
    data.push_back(std::move(d));
  }
  for (std::size_t j = 0; j < shapes.size(); ++j)
    tensors.push_back({data[j].data(), shapes[j].data(), shapes[j].size()});
  OutputTensors out = q_exec(program, tensors.data(), tensors.size());
  EXPECT_NE(out.tensors, nullptr) << q_error();
  std::vector<float> values;
  for (std::size_t o = 0; o < out.count; ++o) {
    std::size_t n = 1;
    for (std::size_t d = 0; d < out.tensors[o].rank; ++d) n *= out.tensors[o].shape[d];
    values.insert(values.end(), out.tensors[o].data, out.tensors[o].data + n);
  }
  q_outputs_free(out.tensors, out.count);
  return values;
}

std::string source(const QComponent* c) {
  return quarn_test::component_source(c->value);
}

struct Case {
  const char* name;
  std::function<QComponent*()> build;
  std::vector<Shapes> shapes;
  // Expressions of the automatic program that must compute their first
  // operand inside their loops (no intermediate of that operand's size).
  std::vector<const char*> fused;
  // The largest rank of an intermediate stored with the fast tier's
  // choice, where it matters.
  std::optional<std::size_t> stored_rank_fast = std::nullopt;
};

QComponent* chain_all(std::vector<QComponent*> parts) {
  QComponent* c = parts[0];
  for (std::size_t k = 1; k < parts.size(); ++k) c = join(q_chain, c, parts[k]);
  return c;
}

// x -> [x, f(x)]: the value passed on beside one expression's result.
QComponent* beside(const char* text) {
  return join(q_fanout, q_identity(), parse(text));
}

QComponent* softmax() {
  return chain_all({beside(">ik ~ i"), parse("ik - i ~ ik"), parse("^ik ~ ik"), beside("ik ~ i"),
                    parse("ik / i ~ ik")});
}

QComponent* matmul() {
  return chain_all({parse("ij * jk ~ ijk"), parse("ijk ~ ik")});
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"row sums", [] { return parse("ij ~ i"); }, {{{5, 7}}, {{0, 3}}, {{3, 0}}, {{1, 1}}}, {}},
      {"column sums", [] { return parse("ij ~ j"); }, {{{5, 7}}, {{0, 3}}, {{1, 4}}}, {}},
      // the reciprocal of the row length given as a scalar input
      {"mean",
       [] {
         return chain_all({parse("ij ~ i"), parse("i * . ~ i")});
       },
       {},
       {}},
      {"variance per row",
       [] {
         // sum_j (x - sum_j x / n)^2, n given as a scalar reciprocal
         QComponent* mean = join(q_chain, parse("ij ~ i"), parse("i * . ~ i"));
         QComponent* centred =
             join(q_chain, join(q_fanout, q_identity(), mean), parse("ij - i ~ ij"));
         QComponent* twice = join(q_fanout, q_identity(), q_identity());
         return chain_all({centred, twice, parse("ij * ij ~ ij"), parse("ij ~ i")});
       },
       {{{4, 6}, {}}, {{1, 1}, {}}, {{0, 5}, {}}, {{3, 0}, {}}},
       {}},
      // In the fast tier the exponentials are computed again rather than
      // stored: one kernel, no row or matrix stored.
      {"softmax over rows", softmax, {{{4, 9}}, {{1, 1}}, {{0, 3}}, {{2, 0}}}, {}, 0},
      {"logsumexp",
       [] {
         // log sum exp(x - max) + max, the maximum computed twice
         QComponent* shifted = chain_all({beside(">ik ~ i"), parse("ik - i ~ ik"),
                                          parse("^ik ~ ik"), parse("ik ~ i"), parse("$i ~ i")});
         return join(q_chain, join(q_fanout, shifted, parse(">ik ~ i")), parse("i + i ~ i"));
       },
       {{{3, 8}}, {{1, 1}}, {{0, 2}}},
       {}},
      {"row normalisation",
       [] {
         return chain_all({beside("ik ~ i"), parse("ik / i ~ ik")});
       },
       {{{4, 5}}, {{1, 1}}, {{0, 4}}, {{3, 0}}},
       {}},
      {"matrix product",
       matmul,
       {{{3, 4}, {4, 5}}, {{1, 1}, {1, 1}}, {{0, 2}, {2, 3}}, {{2, 0}, {0, 3}}},
       {"ijk ~ ik"}},
      {"matrix product, bias, ReLU",
       [] {
         return chain_all({matmul(), parse("ik + k ~ ik"), parse("ik > . ~ ik")});
       },
       {{{3, 4}, {4, 5}, {5}, {}}, {{1, 1}, {1, 1}, {1}, {}}, {{2, 0}, {0, 3}, {3}, {}}},
       {"ijk ~ ik"}},
      {"attention",
       [] {
         // softmax(q kᵀ) v: scores, softmax over j, then the weighted sum
         QComponent* scores = chain_all({parse("id * jd ~ ijd"), parse("ijd ~ ij")});
         QComponent* s = chain_all({scores, beside(">ij ~ i"), parse("ij - i ~ ij"),
                                    parse("^ij ~ ij"), beside("ij ~ i"), parse("ij / i ~ ij")});
         return chain_all({s, parse("ij * je ~ ije"), parse("ije ~ ie")});
       },
       {{{3, 4}, {5, 4}, {5, 2}}, {{1, 1}, {1, 1}, {1, 1}}, {{2, 3}, {0, 3}, {0, 2}}},
       {"ijd ~ ij", "ije ~ ie"}},
      {"row sums of a product",
       [] {
         return chain_all({parse("ij * ij ~ ij"), parse("ij ~ i")});
       },
       {{{4, 6}, {4, 6}}, {{0, 2}, {0, 2}}, {{1, 1}, {1, 1}}},
       {"ij ~ i"}},
      {"outer product",
       [] { return parse("ij * ik ~ ijk"); },
       {{{2, 3}, {2, 4}}, {{0, 1}, {0, 1}}, {{1, 1}, {1, 1}}},
       {}},
  };
  return all;
}

// Checks the expressions of `c.fused` compute their first operand inside.
void expect_fused(const Case& c, const std::string& text) {
  for (const char* expr : c.fused) {
    const auto at = text.find(std::string(expr) + " |");
    ASSERT_NE(at, std::string::npos) << expr << " unscheduled in " << text;
    // The order part: after the second `|` (splits hold commas too).
    const auto order = text.find('|', text.find('|', at) + 1);
    const auto end = text.find_first_of(",)", order);
    EXPECT_NE(text.substr(order, end - order).find(" 0"), std::string::npos)
        << expr << " does not compute its operand inside: " << text;
  }
}

// Checks the intermediates `program` stores: none of a higher rank than
// every input and output (the n^3 product of a matrix product or of
// attention's scores), and in the fast tier none above `c.stored_rank_fast`.
void expect_stored(const Case& c, const Tier& tier, QProgram* program, const Shapes& inputs) {
  std::size_t rank = 0;
  for (const auto& shape : inputs) rank = std::max(rank, shape.size());
  std::vector<std::size_t> ranks(q_output_count(program));
  ASSERT_EQ(q_output_ranks(program, ranks.data()), 0);
  for (std::size_t r : ranks) rank = std::max(rank, r);
  if (tier.options.level == Q_LEVEL_FAST && c.stored_rank_fast)
    rank = std::min(rank, *c.stored_rank_fast);
  for (const auto& layout : program->memory.layouts)
    EXPECT_LE(layout.size(), rank) << "an intermediate of rank " << layout.size();
}

// With QUARN_AUTO_PRINT set, prints the choice, the time its search took and
// the candidates it costed and lowered.
void print_choice(const Case& c, const Tier& tier, const std::string& text) {
  if (std::getenv("QUARN_AUTO_PRINT") == nullptr) return;
  QComponent* written = c.build();
  compiler::schedule::AutoReport report;
  const bool fast = tier.options.level == Q_LEVEL_FAST;
  (void)compiler::schedule::autoschedule(
      written->value,
      {.fast = fast,
       .threads = std::max<std::uint32_t>(tier.options.threads, 1),
       .register_tiles = fast},
      &report);
  q_component_free(written);
  std::printf("%-16s %-28s %6.2f ms %6zu costed %3zu lowered  %s\n", tier.name, c.name,
              report.seconds * 1e3, report.costed, report.lowered, text.c_str());
}

TEST(Autoschedule, UnscheduledProgramsGiveTheSameValues) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    QComponent* written = c.build();
    ASSERT_NE(written, nullptr);
    QProgram* plain = q_compile(written, Cpu);
    ASSERT_NE(plain, nullptr) << q_error();
    std::vector<Shapes> shapes = c.shapes;
    if (shapes.empty()) shapes = {{{4, 6}, {}}, {{1, 1}, {}}, {{0, 3}, {}}};
    for (const Tier& tier : kTiers) {
      SCOPED_TRACE(tier.name);
      QComponent* chosen = q_autoschedule(written, Cpu, &tier.options);
      ASSERT_NE(chosen, nullptr) << q_error();
      const std::string text = source(chosen);
      q_component_free(chosen);
      print_choice(c, tier, text);
      expect_fused(c, text);
      QProgram* program = q_compile_with(written, Cpu, &tier.options);
      ASSERT_NE(program, nullptr) << q_error() << "\n" << text;
      expect_stored(c, tier, program, shapes[0]);
      for (const Shapes& s : shapes) {
        const auto want = run(plain, s);
        const auto got = run(program, s);
        ASSERT_EQ(got.size(), want.size()) << text;
        for (std::size_t k = 0; k < got.size(); ++k) {
          if (std::isnan(want[k])) {
            EXPECT_TRUE(std::isnan(got[k])) << text << " element " << k;
          } else {
            EXPECT_NEAR(got[k], want[k], 1e-5 * (1 + std::abs(want[k])))
                << text << " element " << k;
          }
        }
      }
      q_program_free(program);
    }
    q_program_free(plain);
    q_component_free(written);
  }
}

// Choices of the cost model that measurement settled, as parts of the
// chosen text that must appear or must not. In the fast tier a matrix
// product followed by elementwise work is stored with its register tile and
// the elementwise work runs as one pass over it (fused into the product's
// loops it would run untiled, several times slower); a box whose operand is
// walked across its rows is no register tile (the fast tier runs it
// untiled), so attention's scores are not boxed while its weighted sum is.
// The exact tier keeps the fused product.
TEST(Autoschedule, FastTierTilesOnlyWhereTheBoxStaysInRegisters) {
  struct Want {
    const char* program;
    QOptions options;
    std::vector<const char*> present;
    std::vector<const char*> absent;
  };
  const Want wants[] = {
      {"matrix product, bias, ReLU",
       automatic(Q_LEVEL_FAST, 1),
       {"ijk ~ ik | i:", "ik + k ~ ik, ik > . ~ ik | | i k 0)"},
       {}},
      {"matrix product, bias, ReLU",
       automatic(Q_LEVEL_FAST, 2),
       {"ijk ~ ik | i:", "ik + k ~ ik, ik > . ~ ik | | i k 0)"},
       {}},
      {"matrix product, bias, ReLU",
       automatic(),
       {"ijk ~ ik | | i j k 0, ik + k ~ ik | | i 0 k, ik > . ~ ik | | i k 0)"},
       {}},
      {"attention", automatic(Q_LEVEL_FAST, 1), {"ije ~ ie | i:"}, {"ijd ~ ij | i:"}},
  };
  for (const Want& want : wants) {
    SCOPED_TRACE(want.program);
    const auto c = std::ranges::find_if(
        cases(), [&](const Case& k) { return std::string(k.name) == want.program; });
    ASSERT_NE(c, cases().end());
    QComponent* written = c->build();
    QComponent* chosen = q_autoschedule(written, Cpu, &want.options);
    ASSERT_NE(chosen, nullptr) << q_error();
    const std::string text = source(chosen);
    for (const char* part : want.present)
      EXPECT_NE(text.find(part), std::string::npos) << part << " missing in " << text;
    for (const char* part : want.absent)
      EXPECT_EQ(text.find(part), std::string::npos) << part << " in " << text;
    q_component_free(chosen);
    q_component_free(written);
  }
}

TEST(Autoschedule, ChoosesRowOrderForColumnSumsAndKeepsWrittenSchedules) {
  QComponent* sums = parse("ij ~ j");
  QComponent* chosen = q_autoschedule(sums, Cpu, nullptr);
  ASSERT_NE(chosen, nullptr) << q_error();
  EXPECT_EQ(source(chosen), "ij ~ j | | i j");
  q_component_free(chosen);
  q_component_free(sums);

  // The written schedule of the first expression stays, even where the
  // compiler would choose another; the unscheduled second one gets one.
  QComponent* mixed = join(q_chain, parse("ij ~ j | | j i"), parse("j * j ~ j"));
  QComponent* kept = q_autoschedule(mixed, Cpu, nullptr);
  ASSERT_NE(kept, nullptr) << q_error();
  EXPECT_NE(source(kept).find("ij ~ j | | j i"), std::string::npos) << source(kept);
  q_component_free(kept);
  q_component_free(mixed);
}

// For the GPU the candidates are also lowered to the parallel module; the
// CUDA text of every program of the table builds with automatic schedules.
TEST(Autoschedule, CudaTextForEveryProgram) {
  const QOptions options = automatic();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    QComponent* written = c.build();
    char* text = q_code_with(written, Cuda, &options);
    EXPECT_NE(text, nullptr) << q_error();
    q_string_free(text);
    q_component_free(written);
  }
}

TEST(Autoschedule, RunsAreCheckedForTheIntermediatesOfTheProgramBuilt) {
  // As written the product is stored whole (n^2 floats), which a run on
  // large inputs is refused for; scheduled, it is fused into the sum and
  // nothing is stored, so nothing may be refused on its account.
  QComponent* c = q_parse_composition("chain(i * j ~ ij, ij ~ i)");
  ASSERT_NE(c, nullptr);
  QOptions options{sizeof(QOptions), Q_LEVEL_EXACT, 0, Q_SCHEDULE_AUTO, nullptr};
  for (const bool automatic : {false, true}) {
    QProgram* p = q_compile_with(c, Cpu, automatic ? &options : nullptr);
    ASSERT_NE(p, nullptr) << q_error();
    EXPECT_EQ(p->memory.layouts.empty(), automatic);
    q_program_free(p);
  }
  q_component_free(c);
}

TEST(Autoschedule, ProgramsThatDoNotCompileFailAsWritten) {
  const QOptions options = automatic();
  // A chain whose second expression cannot reduce with Sub.
  QComponent* bad = join(q_chain, parse("ij ~ i"), parse("-ik ~ k"));
  QComponent* same = q_autoschedule(bad, Cpu, nullptr);
  ASSERT_NE(same, nullptr) << q_error();
  EXPECT_EQ(source(same), source(bad));
  EXPECT_EQ(q_compile(bad, Cpu), nullptr);
  const std::string plain = q_error();
  EXPECT_EQ(q_compile_with(bad, Cpu, &options), nullptr);
  EXPECT_EQ(std::string(q_error()), plain);
  q_component_free(same);
  q_component_free(bad);

  EXPECT_EQ(q_autoschedule(nullptr, Cpu, nullptr), nullptr);
  EXPECT_STREQ(q_error(), "null component");
}

}  // namespace

namespace {

// Register tiles, where the fast tier keeps a box of accumulators in
// registers: the matrix product's sum is split into a box inside the summed
// loop, with the product computed in it. The choice lowers and computes the
// values of the program as written, on extents that are not multiples of
// the tile too.
TEST(Autoschedule, ReachesRegisterTilesForTheMatrixProduct) {
  QComponent* written = matmul();
  const compiler::schedule::AutoOptions tiles{.fast = true, .register_tiles = true};
  QComponent chosen{compiler::schedule::autoschedule(written->value, tiles)};
  const std::string text = source(&chosen);
  EXPECT_EQ(text,
            "chain(ij * jk ~ ijk | i:8, k:32 | i k j i' k', ijk ~ ik | i:8, k:32 | i k j i' k' 0)");
  const QOptions fast{sizeof(QOptions), Q_LEVEL_FAST, 1, Q_SCHEDULE_AS_WRITTEN, nullptr};
  QProgram* plain = q_compile(written, Cpu);
  QProgram* tiled = q_compile_with(&chosen, Cpu, &fast);
  ASSERT_NE(tiled, nullptr) << q_error() << "\n" << text;
  for (const Shapes& s :
       std::vector<Shapes>{{{5, 7}, {7, 18}}, {{8, 3}, {3, 32}}, {{0, 2}, {2, 3}}}) {
    const auto want = run(plain, s);
    const auto got = run(tiled, s);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t k = 0; k < got.size(); ++k)
      EXPECT_NEAR(got[k], want[k], 1e-5 * (1 + std::abs(want[k]))) << text << " element " << k;
  }
  q_program_free(plain);
  q_program_free(tiled);
  q_component_free(written);
}

// The tile follows the machine's vector width: with 8-float vectors (AVX2,
// 16 registers) the 8 x 32 tile chosen above would need 32 accumulators and
// spill, so the search keeps to tiles of at most 8 vectors.
TEST(Autoschedule, RegisterTilesFitTheVectorRegisters) {
  QComponent* written = matmul();
  const compiler::schedule::AutoOptions narrow{
      .fast = true, .register_tiles = true, .vector_floats = 8};
  QComponent chosen{compiler::schedule::autoschedule(written->value, narrow)};
  EXPECT_EQ(source(&chosen),
            "chain(ij * jk ~ ijk | i:4, k:16 | i k j i' k', ijk ~ ik | i:4, k:16 | i k j i' k' 0)");
  q_component_free(written);
}

}  // namespace
