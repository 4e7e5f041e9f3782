// The text q_code returns for a few programs, compared byte for byte with the
// golden files (and the text of q_code_with with default options): C in tests/core/golden, CUDA in
// tests/core/golden/cuda (the same programs). QUARN_BLESS=1 rewrites the goldens; read every
// rewritten file against the renderer's rules before committing it.
#include <gtest/gtest.h>

#include <string>

#include "quarn.h"
#include "support/golden_file.h"
#include "support/golden_sources.h"

namespace {

void check_goldens(Device device, const std::string& dir, const std::string& extension) {
  for (const GoldenSource& source : golden_sources()) {
    QComponent* c = build_golden(source);
    ASSERT_NE(c, nullptr) << source.name << ": " << q_error();
    char* code = q_code(c, device);
    ASSERT_NE(code, nullptr) << source.name << ": " << q_error();
    const std::string text = code;
    q_string_free(code);
    // Options left at their defaults, absent or zeroed, change nothing.
    const QOptions zeroed{};
    const QOptions sized{sizeof(QOptions), 0, 0, 0, nullptr};
    for (const QOptions* options : {static_cast<const QOptions*>(nullptr), &zeroed, &sized}) {
      char* with = q_code_with(c, device, options);
      ASSERT_NE(with, nullptr) << source.name << ": " << q_error();
      EXPECT_EQ(std::string(with), text) << source.name;
      q_string_free(with);
    }
    q_component_free(c);

    const std::string path =
        std::string(QUARN_SOURCE_DIR) + "/tests/core/golden/" + dir + source.name + extension;
    quarn_test::expect_golden_file(path, text, source.name);
  }
}

TEST(CodeGolden, MatchesCGoldens) {
  check_goldens(Cpu, "", ".c");
}

TEST(CodeGolden, MatchesCudaGoldens) {
  check_goldens(Cuda, "cuda/", ".cu");
}

}  // namespace
