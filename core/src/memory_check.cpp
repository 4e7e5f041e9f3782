#include "memory_check.h"

#include <sys/sysinfo.h>

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace q_core::memory_check {

namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();

std::string too_big() {
  return fmt::format("program needs more than {} bytes of intermediates for these inputs", kMax);
}

// Physical memory plus swap, saturated; nothing when the kernel does not say.
std::optional<std::size_t> read_memory_and_swap() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return std::nullopt;
  const unsigned __int128 total =
      (static_cast<unsigned __int128>(info.totalram) + info.totalswap) * info.mem_unit;
  return total > kMax ? kMax : static_cast<std::size_t>(total);
}

// Below this size the machine's total is not read: a system call per run
// would cost small programs more than their work, and under the default
// overcommit heuristic the trial allocation already fails for anything
// beyond memory and swap; the total matters for large sizes under
// always-overcommit.
constexpr std::size_t kReadTotalAbove = std::size_t{64} << 20;

// The machine's memory and swap when `bytes` exceed them.
std::optional<std::size_t> beyond_memory_and_swap(std::size_t bytes) {
  if (bytes <= kReadTotalAbove) return std::nullopt;
  const auto total = read_memory_and_swap();
  if (!total || bytes <= *total) return std::nullopt;
  return total;
}

}  // namespace

std::optional<std::string> refuse_host(std::optional<std::size_t> bytes) {
  if (!bytes) return too_big();
  if (*bytes == 0) return std::nullopt;
  // Sizes that can never be held are refused before the trial, which then
  // only ever asks for what the machine has.
  if (auto total = beyond_memory_and_swap(*bytes)) {
    return fmt::format(
        "program needs {} bytes of intermediates for these inputs, more than the {} bytes of "
        "memory and swap this machine has",
        *bytes, *total);
  }
  void* trial = std::malloc(*bytes);
  // The block must not be optimised away with its release: it is the test.
  asm volatile("" : : "g"(trial) : "memory");
  if (trial == nullptr) {
    return fmt::format(
        "program needs {} bytes of intermediates for these inputs, more than this process can "
        "allocate",
        *bytes);
  }
  std::free(trial);
  return std::nullopt;
}

std::optional<std::string> refuse_device(std::optional<std::size_t> bytes,
                                         const loader::Library& library) {
  if (!bytes) return too_big();
  if (*bytes == 0) return std::nullopt;
  // The runtime is a dependency of the program, so a lookup through the
  // program's handle finds it.
  auto address = library.symbol("cudaMemGetInfo");
  if (!address || *address == nullptr) return std::nullopt;
  using MemGetInfoFn = int (*)(std::size_t * free, std::size_t * total);
  std::size_t free = 0;
  std::size_t total = 0;
  if (reinterpret_cast<MemGetInfoFn>(*address)(&free, &total) != 0) return std::nullopt;
  if (*bytes <= free) return std::nullopt;
  return fmt::format(
      "program needs {} bytes of device memory for intermediates for these inputs, more than the "
      "{} bytes free on the device",
      *bytes, free);
}

}  // namespace q_core::memory_check
