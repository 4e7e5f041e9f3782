// QOptions as the C interface reads it: the defaults change nothing (the
// golden test compares the texts), and every value the library cannot honour
// is refused by name, before any work is done.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "quarn.h"

namespace {

QOptions make(std::uint32_t size, std::uint32_t level = 0, std::uint32_t threads = 0,
              std::uint32_t schedule = 0, const char* cache_dir = nullptr) {
  return QOptions{size, level, threads, schedule, cache_dir};
}

constexpr std::uint32_t kSize = sizeof(QOptions);

struct Refusal {
  const char* name;
  QOptions options;
  const char* message;
};

TEST(Options, RefusesWhatItCannotHonour) {
  const Refusal cases[] = {
      {"size below its own field", make(3), "options size 3 is smaller than its own field"},
      {"unknown level", make(kSize, 7), "unknown options level 7"},
      {"unknown schedule", make(kSize, 0, 0, 2), "unknown options schedule 2"},
      {"too many threads", make(kSize, 1, 5000), "options threads 5000"},
      {"threads without the fast level", make(kSize, 0, 2), "needs level Q_LEVEL_FAST"},
  };
  QComponent* c = q_parse("ij ~ i");
  ASSERT_NE(c, nullptr);
  for (const Refusal& refusal : cases) {
    EXPECT_EQ(q_code_with(c, Cpu, &refusal.options), nullptr) << refusal.name;
    EXPECT_NE(std::string(q_error()).find(refusal.message), std::string::npos)
        << refusal.name << ": " << q_error();
    EXPECT_EQ(q_compile_with(c, Cpu, &refusal.options), nullptr) << refusal.name;
  }
  q_component_free(c);
}

TEST(Options, ReadsOnlyTheFieldsWithinSize) {
  // A caller from an older header passes a shorter structure: what lies past
  // its size is not read, so a garbage level there is ignored.
  QOptions options{};
  options.size = 4;
  options.level = 99;
  QComponent* c = q_parse("ij ~ i");
  ASSERT_NE(c, nullptr);
  char* short_text = q_code_with(c, Cpu, &options);
  ASSERT_NE(short_text, nullptr) << q_error();
  char* plain = q_code(c, Cpu);
  EXPECT_STREQ(short_text, plain);
  q_string_free(short_text);
  q_string_free(plain);

  // A caller from a later header passes a longer one: zero bytes past the
  // known fields are accepted, a set byte is refused.
  struct Later {
    QOptions known;
    std::uint64_t unknown;
  } later{};
  later.known.size = sizeof(Later);
  char* text = q_code_with(c, Cpu, &later.known);
  EXPECT_NE(text, nullptr) << q_error();
  q_string_free(text);
  later.unknown = 1;
  EXPECT_EQ(q_code_with(c, Cpu, &later.known), nullptr);
  EXPECT_NE(std::string(q_error()).find("knows only the first"), std::string::npos) << q_error();
  q_component_free(c);
}

TEST(Options, NullComponentIsCheckedFirst) {
  const QOptions bad = make(kSize, 7);
  EXPECT_EQ(q_compile_with(nullptr, Cpu, &bad), nullptr);
  EXPECT_STREQ(q_error(), "null component");
  EXPECT_EQ(q_code_with(nullptr, Cpu, &bad), nullptr);
  EXPECT_STREQ(q_error(), "null component");
}

}  // namespace
