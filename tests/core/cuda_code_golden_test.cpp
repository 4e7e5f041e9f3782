// The CUDA text q_code returns for the programs of the C goldens, compared
// byte for byte with tests/core/golden/cuda. QUARN_BLESS=1 rewrites the
// goldens; read every rewritten file against the renderer's rules before
// committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quarn.h"
#include "support/golden_sources.h"

namespace {

std::string golden_path(const std::string& name) {
  return std::string(QUARN_SOURCE_DIR) + "/tests/core/golden/cuda/" + name + ".cu";
}

TEST(CudaCodeGolden, MatchesGoldens) {
  for (const GoldenSource& source : golden_sources()) {
    QComponent* c = build_golden(source);
    ASSERT_NE(c, nullptr) << source.name << ": " << q_error();
    char* code = q_code(c, Cuda);
    q_component_free(c);
    ASSERT_NE(code, nullptr) << source.name << ": " << q_error();
    const std::string text = code;
    q_string_free(code);

    if (std::getenv("QUARN_BLESS") != nullptr) {
      std::ofstream(golden_path(source.name), std::ios::binary) << text;
      continue;
    }
    std::ifstream in(golden_path(source.name), std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing golden " << golden_path(source.name);
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(text, expected.str()) << source.name;
  }
}

}  // namespace
