// Automatic schedules: for programs written the natural way, without any
// schedule, the program compiled with Q_SCHEDULE_AUTO gives the values of
// the program as written, on shapes with extents 0 and 1 too; what it
// chooses is visible through q_autoschedule; written schedules are kept; a
// program that does not compile is reported as without the option.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "lib.h"
#include "quarn.h"
#include "support/parse_join.h"
#include "support/random_component.h"

namespace {

using Shapes = std::vector<std::vector<std::size_t>>;

QOptions automatic() {
  QOptions o{};
  o.size = sizeof(QOptions);
  o.schedule = Q_SCHEDULE_AUTO;
  return o;
}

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
      {"softmax over rows", softmax, {{{4, 9}}, {{1, 1}}, {{0, 3}}, {{2, 0}}}, {}},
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

TEST(Autoschedule, UnscheduledProgramsGiveTheSameValues) {
  const QOptions options = automatic();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    QComponent* written = c.build();
    ASSERT_NE(written, nullptr);
    QComponent* chosen = q_autoschedule(written, Cpu, nullptr);
    ASSERT_NE(chosen, nullptr) << q_error();
    const std::string text = source(chosen);
    if (std::getenv("QUARN_AUTO_PRINT") != nullptr) std::printf("%-28s %s\n", c.name, text.c_str());
    for (const char* expr : c.fused) {
      const auto at = text.find(std::string(expr) + " |");
      ASSERT_NE(at, std::string::npos) << expr << " unscheduled in " << text;
      const auto end = text.find_first_of(",)", at);
      EXPECT_NE(text.substr(at, end - at).find(" 0"), std::string::npos)
          << expr << " does not compute its operand inside: " << text;
    }
    QProgram* plain = q_compile(written, Cpu);
    QProgram* fast = q_compile_with(written, Cpu, &options);
    ASSERT_NE(plain, nullptr) << q_error();
    ASSERT_NE(fast, nullptr) << q_error() << "\n" << text;
    std::vector<Shapes> shapes = c.shapes;
    if (shapes.empty()) shapes = {{{4, 6}, {}}, {{1, 1}, {}}, {{0, 3}, {}}};
    for (const Shapes& s : shapes) {
      const auto want = run(plain, s);
      const auto got = run(fast, s);
      ASSERT_EQ(got.size(), want.size()) << text;
      for (std::size_t k = 0; k < got.size(); ++k) {
        if (std::isnan(want[k])) {
          EXPECT_TRUE(std::isnan(got[k])) << text << " element " << k;
        } else {
          EXPECT_NEAR(got[k], want[k], 1e-5 * (1 + std::abs(want[k]))) << text << " element " << k;
        }
      }
    }
    q_program_free(plain);
    q_program_free(fast);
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
