// One compare-or-bless step for tests that keep their expectations in files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace quarn_test {

// Expects `text` to equal the file at `path` byte for byte; `what` names the
// case in a failure. With QUARN_BLESS set, rewrites the file with `text`
// instead: read every rewritten file before committing it.
inline void expect_golden_file(const std::string& path, const std::string& text,
                               const std::string& what) {
  if (std::getenv("QUARN_BLESS") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing golden " << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(text, expected.str()) << what;
}

}  // namespace quarn_test
