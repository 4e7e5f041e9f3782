/*
 * Formats what the tool prints. format_tensor computes row-major strides and lets a recursive
 * Printer walk one dimension per level, cutting long dimensions only for tensors above the summary
 * threshold. count_of adds a plural "s". name_inputs appends file paths after "input N" mentions
 * in a library message. compile_failure decides whether a bare OS error came from the temporary
 * directory or from running the compiler.
 */
#include "quarn/report.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace quarn_tool::report {

namespace {

// Holds references to the caller's data and shape, so it must not outlive them. `out` accumulates
// the text.
struct Printer {
  const std::vector<float>& data;
  const std::vector<std::size_t>& shape;
  std::vector<std::size_t> strides;
  bool summarise;
  std::string out;

  void print(std::size_t dim, std::size_t offset) {
    if (dim == shape.size()) {
      out += fmt::format("{}", data[offset]);
      return;
    }
    const std::size_t n = shape[dim];
    // Cuts only dimensions longer than 6. With n = 10, entries 0, 1, 2, "...", 7, 8, 9 are
    // printed.
    const bool cut = summarise && n > 2 * kEdgeItems;
    // Outer dimensions break lines and indent by dim + 1 spaces, so rows line up under the opening
    // bracket. The innermost dimension uses ", ".
    const std::string separator = dim + 1 < shape.size() ? ",\n" + std::string(dim + 1, ' ') : ", ";
    out += "[";
    for (std::size_t k = 0; k < n; ++k) {
      if (cut && k == kEdgeItems) {
        out += separator + "...";
        // Jumps to the first trailing entry; the k > 0 check below then adds the separator after
        // "...".
        k = n - kEdgeItems;
      }
      if (k > 0) out += separator;
      print(dim + 1, offset + k * strides[dim]);
    }
    out += "]";
  }
};

}  // namespace

std::string format_tensor(const std::vector<float>& data, const std::vector<std::size_t>& shape,
                          bool summarise) {
  std::vector<std::size_t> strides(shape.size(), 1);
  // Shape (2, 3, 4) gives strides (12, 4, 1).
  for (std::size_t d = shape.size(); d-- > 1;) strides[d - 1] = strides[d] * shape[d];
  Printer printer{
      data, shape, std::move(strides), summarise && data.size() > kSummaryThreshold, {}};
  printer.print(0, 0);
  return std::move(printer.out);
}

std::string count_of(std::size_t n, std::string_view noun) {
  return fmt::format("{} {}{}", n, noun, n == 1 ? "" : "s");
}

std::string name_inputs(std::string_view message, const std::vector<std::string>& paths) {
  constexpr std::string_view kWord = "input ";
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string out;
  std::size_t at = 0;
  // Each match copies the text up to the end of the digits, then may append a path.
  for (std::size_t found; (found = message.find(kWord, at)) != std::string_view::npos;) {
    const std::size_t digits = found + kWord.size();
    std::size_t end = digits;
    while (end < message.size() && is_digit(message[end])) ++end;
    out += message.substr(at, end - at);
    at = end;
    // "input" must start the message or follow a space, so "myinput 1" is left alone.
    const bool word = found == 0 || message[found - 1] == ' ';
    // Requires 1 to 9 digits, which keeps stoul within range. With paths {a.npy, b.npy}, "input 1
    // has rank 1" becomes "input 1 (b.npy) has rank 1", while "input 5" stays unchanged.
    if (!word || end == digits || end - digits > 9) continue;
    const std::size_t index = std::stoul(std::string(message.substr(digits, end - digits)));
    if (index < paths.size()) out += fmt::format(" ({})", paths[index]);
  }
  out += message.substr(at);
  return out;
}

std::string compile_failure(std::string_view message, std::string_view compiler) {
  // Only a message ending in ")" and holding " (os error " counts as a bare system error; any
  // other message is returned as it is.
  if (!message.ends_with(")") || message.find(" (os error ") == std::string_view::npos)
    return std::string(message);
  const char* tmpdir = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  const std::string dir = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
  // If that directory is not writable and searchable, the temporary directory is blamed; otherwise
  // the compiler is.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    return fmt::format("cannot write the program's source into the temporary directory {}{}: {}",
                       dir, tmpdir != nullptr && *tmpdir != '\0' ? " (TMPDIR)" : "", message);
  }
  return fmt::format("cannot run the compiler `{}`: {}", compiler, message);
}

}  // namespace quarn_tool::report
