// The programs whose generated text is kept as goldens, shared by the C and
// CUDA golden tests and the test that builds every CUDA golden.
#pragma once

#include <string>
#include <vector>

#include "quarn.h"

// A component built from source texts: the first parsed, each further one
// chained after it. `fanout_identity` puts an identity beside the first
// (the input passed on next to the first's result).
struct GoldenSource {
  std::string name;
  std::vector<std::string> texts;
  bool fanout_identity = false;
};

const std::vector<GoldenSource>& golden_sources();

// The component of `source`, or null with q_error set.
QComponent* build_golden(const GoldenSource& source);

// A compiled program, or null and q_error's message.
struct Compiled {
  QProgram* program = nullptr;
  std::string error;
};

// Compiles every source for `device`, all at once (nvcc is slow).
std::vector<Compiled> compile_all(const std::vector<GoldenSource>& sources, Device device);
