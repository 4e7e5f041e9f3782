// Prints the programs the differential tests generate, in source form, one
// a line: seeds for the compiler target (fuzz/programs.txt, which
// fuzz/extract-seeds encodes). Built with the fuzz targets:
//   build-fuzz/fuzz/random_programs 400 > fuzz/programs.txt
#include <cstdio>
#include <cstdlib>
#include <random>

#include "support/random_component.h"

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 400;
  for (int seed = 0; seed < count; ++seed) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed));
    const auto program = quarn_test::random_program(rng, quarn_test::RandomProgramOptions{});
    std::printf("%s\n", quarn_test::component_source(program.component).c_str());
  }
  return 0;
}
