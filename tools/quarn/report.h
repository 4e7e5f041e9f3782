// What the command-line tool prints about a run: tensors (summarised as
// numpy does once they are large), counts with their nouns, and the
// library's messages given the context only the tool knows (which file is
// which input, what a failed compile was doing).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_tool::report {

// Tensors with more elements than this are summarised unless asked not to.
inline constexpr std::size_t kSummaryThreshold = 1000;
// How many leading and trailing entries of each long dimension a summary keeps.
inline constexpr std::size_t kEdgeItems = 3;

// Nested brackets, one innermost row per line: [[1, 2],\n [3, 4]]. With
// `summarise`, a dimension longer than 2 * kEdgeItems shows its first and
// last kEdgeItems entries around "...". `data` holds the product of `shape`
// elements.
std::string format_tensor(const std::vector<float>& data, const std::vector<std::size_t>& shape,
                          bool summarise);

// "1 output file", "2 output files".
std::string count_of(std::size_t n, std::string_view noun);

// `message` with every "input N" that names one of `paths` followed by that
// path in parentheses: "input 1 (b.npy) has rank 1, expected 2".
std::string name_inputs(std::string_view message, const std::vector<std::string>& paths);

// A failed compile's message with what was being done when it is a bare
// system error (the library reports only the error's text): writing the
// source into the temporary directory, or running the compiler.
// `compiler` is "cc" or the CUDA compiler's name.
std::string compile_failure(std::string_view message, std::string_view compiler);

}  // namespace quarn_tool::report
