// Arbitrary bytes as a .npy file for the command-line tool's reader. Every
// input gives an array or a message; an array holds exactly as many
// elements as its shape, and writing it back and reading that again gives
// the same shape and the same float bits.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "quarn/npy.h"

namespace {

[[noreturn]] void defect(const char* what) {
  std::fprintf(stderr, "npy_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace npy = quarn_tool::npy;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto array = npy::parse(bytes);
  if (!array) {
    if (array.error().empty()) defect("failure without a message");
    return 0;
  }
  std::size_t count = 1;
  for (std::size_t extent : array->shape) count *= extent;
  if (count != array->data.size()) defect("element count differs from the shape");

  const std::string written = npy::serialize(array->shape, array->data.data());
  auto again = npy::parse(written);
  if (!again) defect("a written array does not read back");
  if (again->shape != array->shape) defect("shape changed on the way back");
  if (!again->converted_from.empty()) defect("a written array is not float32");
  if (again->data.size() != array->data.size()) defect("element count changed on the way back");
  if (!array->data.empty() &&
      std::memcmp(again->data.data(), array->data.data(), array->data.size() * sizeof(float)) != 0)
    defect("elements changed on the way back");
  return 0;
}
