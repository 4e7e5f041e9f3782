// One producer computed inside two consumers that are both fused into a
// third: each consumer must read the producer's values of its own loops. The
// copy made for the first consumer was once shared with the second, whose
// loop then read only what the first consumer's last iteration left behind
// (the row maxima of -x came out as the last element of each row).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "quarn.h"

namespace {

struct Case {
  const char* first;   // row sums or row maxima of the producer
  const char* second;  // the same, reading the same producer
};

// chain(chain(-ij ~ ij, fanout(first, second)), i + i ~ i | | i 0 1).
QProgram* compile(const Case& c) {
  QComponent* producer = q_parse("-ij ~ ij");
  QComponent* first = q_parse(c.first);
  QComponent* second = q_parse(c.second);
  QComponent* outer = q_parse("i + i ~ i | | i 0 1");
  QComponent* both = q_fanout(first, second);
  QComponent* inner = q_chain(producer, both);
  QComponent* whole = q_chain(inner, outer);
  QProgram* program = whole != nullptr ? q_compile(whole, Cpu) : nullptr;
  for (QComponent* h : {producer, first, second, outer, both, inner, whole}) q_component_free(h);
  return program;
}

// What one consumer computes over a row of -x.
float reduce(const char* text, const std::vector<float>& row) {
  if (text[0] == '>') return *std::max_element(row.begin(), row.end());
  float sum = 0.0f;
  for (float v : row) sum += v;
  return sum;
}

TEST(SharedProducer, EachConsumerReadsItsOwnCopy) {
  const Case cases[] = {
      // the producer inside each consumer's column loop
      {"ij ~ i | | i j 0", ">ij ~ i | | i j 0"},
      {">ij ~ i | | i j 0", "ij ~ i | | i j 0"},
      // a whole row of the producer per row of the outer loop, which both
      // consumers may share
      {"ij ~ i | | i 0 j", ">ij ~ i | | i 0 j"},
      // identical consumers
      {">ij ~ i | | i j 0", ">ij ~ i | | i j 0"},
  };
  const std::size_t rows = 3, cols = 4;
  std::vector<float> x(rows * cols);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = float(int(k * 5 % 11) - 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " and " + c.second);
    QProgram* p = compile(c);
    ASSERT_NE(p, nullptr) << q_error();
    const std::size_t shape[] = {rows, cols};
    const Tensor in = {x.data(), shape, 2};
    const OutputTensors out = q_exec(p, &in, 1);
    ASSERT_EQ(out.count, 1u) << q_error();
    ASSERT_EQ(out.tensors[0].len, rows);
    for (std::size_t r = 0; r < rows; ++r) {
      std::vector<float> row;
      for (std::size_t k = 0; k < cols; ++k) row.push_back(-x[r * cols + k]);
      EXPECT_EQ(out.tensors[0].data[r], reduce(c.first, row) + reduce(c.second, row))
          << "row " << r;
    }
    q_outputs_free(out.tensors, out.count);
    q_program_free(p);
  }
}

}  // namespace
