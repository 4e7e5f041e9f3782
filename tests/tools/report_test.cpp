/*
 * Table-driven tests for the report helpers. Each format_tensor case fills its tensor with 0, 1,
 * 2, … in row-major order, so every printed number equals its flat index and the expected text can
 * be read straight from the shape. The cases cover scalars, empty tensors, the size at which
 * summarising starts, and which dimensions get cut. name_inputs is checked against two file paths,
 * and count_of is checked for singular and plural.
 */
#include "quarn/report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace {

namespace report = quarn_tool::report;

// Returns n floats holding their own indices, so a printed element names its position; n = 0 gives
// an empty vector.
std::vector<float> iota(std::size_t n) {
  std::vector<float> data(n);
  std::iota(data.begin(), data.end(), 0.0f);
  return data;
}

TEST(Report, FormatTensor) {
  struct Case {
    const char* name;
    std::vector<std::size_t> shape;
    bool summarise;
    std::string expected;
  };
  // The "1000 elements" and "1001 elements" cases pin the threshold: up to 1000 elements print in
  // full. One more, and each long dimension keeps only its first three and last three entries with
  // "..." between. In "matrix" both 40-long dimensions are cut, which gives rows 0–2 and 37–39 and
  // columns 0–2 and 37–39.
  const std::vector<Case> cases = {
      {"scalar", {}, true, "0"},
      {"small matrix", {2, 3}, true, "[[0, 1, 2],\n [3, 4, 5]]"},
      {"empty", {0}, true, "[]"},
      // At the threshold nothing is cut.
      {"1000 elements",
       {1000},
       true,
       "[" +
           [] {
             // Builds the full "0, 1, …, 999" list, with a separator before every element except
             // the first.
             std::string all;
             for (int i = 0; i < 1000; ++i) all += (i > 0 ? ", " : "") + std::to_string(i);
             return all;
           }() +
           "]"},
      {"1001 elements", {1001}, true, "[0, 1, 2, ..., 998, 999, 1000]"},
      {"matrix",
       {40, 40},
       true,
       "[[0, 1, 2, ..., 37, 38, 39],\n"
       " [40, 41, 42, ..., 77, 78, 79],\n"
       " [80, 81, 82, ..., 117, 118, 119],\n"
       " ...,\n"
       " [1480, 1481, 1482, ..., 1517, 1518, 1519],\n"
       " [1520, 1521, 1522, ..., 1557, 1558, 1559],\n"
       " [1560, 1561, 1562, ..., 1597, 1598, 1599]]"},
      // Only dimensions longer than twice the edge are cut.
      {"short rows",
       {250, 5},
       true,
       "[[0, 1, 2, 3, 4],\n [5, 6, 7, 8, 9],\n [10, 11, 12, 13, 14],\n ...,\n"
       " [1235, 1236, 1237, 1238, 1239],\n [1240, 1241, 1242, 1243, 1244],\n"
       " [1245, 1246, 1247, 1248, 1249]]"},
      {"three dimensions",
       {7, 1, 150},
       true,
       "[[[0, 1, 2, ..., 147, 148, 149]],\n"
       " [[150, 151, 152, ..., 297, 298, 299]],\n"
       " [[300, 301, 302, ..., 447, 448, 449]],\n"
       " ...,\n"
       " [[600, 601, 602, ..., 747, 748, 749]],\n"
       " [[750, 751, 752, ..., 897, 898, 899]],\n"
       " [[900, 901, 902, ..., 1047, 1048, 1049]]]"},
  };
  // The element count is the product of the shape. The empty shape of the scalar gives 1, and
  // shape {0} gives 0, the empty tensor.
  for (const Case& c : cases) {
    std::size_t n = 1;
    for (std::size_t e : c.shape) n *= e;
    EXPECT_EQ(report::format_tensor(iota(n), c.shape, c.summarise), c.expected) << c.name;
  }
  // With summarise off, even 1600 elements print in full: 40 rows joined by 39 newlines and no
  // ellipsis anywhere.
  const std::string whole = report::format_tensor(iota(1600), {40, 40}, false);
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 39);
  EXPECT_EQ(whole.find("..."), std::string::npos);
}

TEST(Report, NameInputs) {
  const std::vector<std::string> paths = {"a.npy", "b.npy"};
  struct Case {
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"input 0 has rank 1, expected 2", "input 0 (a.npy) has rank 1, expected 2"},
      {"input 1 dimension 0 is 3 but must equal input 0 dimension 0 (2)",
       "input 1 (b.npy) dimension 0 is 3 but must equal input 0 (a.npy) dimension 0 (2)"},
      // Numbers beyond the files, other words and other numbers stay.
      {"input 2 has null data", "input 2 has null data"},
      {"output 0 has shape [3], expected [2]", "output 0 has shape [3], expected [2]"},
      {"expected 2 inputs, got 1", "expected 2 inputs, got 1"},
      {"input 10 has rank 1", "input 10 has rank 1"},
      {"program input 1 is read", "program input 1 (b.npy) is read"},
      {"input 0", "input 0 (a.npy)"},
  };
  // The cases show that only whole numbers below paths.size() gain a path. "input 10" is not read
  // as input 1, and a match inside a longer phrase ("program input 1") still counts.
  for (const Case& c : cases) EXPECT_EQ(report::name_inputs(c.message, paths), c.expected);
}

TEST(Report, CountOf) {
  // Only a count of exactly 1 keeps the singular, so zero takes the plural just as two does.
  EXPECT_EQ(report::count_of(0, "run"), "0 runs");
  EXPECT_EQ(report::count_of(1, "output file"), "1 output file");
  EXPECT_EQ(report::count_of(2, "input file"), "2 input files");
}

}  // namespace
