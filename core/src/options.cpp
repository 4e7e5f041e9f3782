#include "options.h"

#include <cstddef>
#include <cstring>

#include <fmt/format.h>

namespace q_core {

namespace {

// Whether the caller's structure, `size` bytes long, holds all of the
// field at `offset` with `width` bytes.
bool holds(std::uint32_t size, std::size_t offset, std::size_t width) {
  return size >= offset + width;
}

}  // namespace

std::expected<Options, std::string> read_options(const QOptions* options) {
  Options out;
  if (options == nullptr) return out;
  const std::uint32_t size = options->size;
  if (size != 0 && size < sizeof(options->size))
    return std::unexpected(fmt::format(
        "options size {} is smaller than its own field: set size to sizeof(QOptions)", size));
  // A caller built against a later header may pass a larger structure. The
  // fields this library does not know must then be zero, their default:
  // anything else asks for behaviour this version cannot give.
  if (size > sizeof(QOptions)) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(options);
    for (std::size_t k = sizeof(QOptions); k < size; ++k)
      if (bytes[k] != 0)
        return std::unexpected(fmt::format(
            "options byte {} is set, but this version of quarn knows only the first {} bytes "
            "of QOptions",
            k, sizeof(QOptions)));
  }
  if (holds(size, offsetof(QOptions, level), sizeof options->level)) {
    switch (options->level) {
      case Q_LEVEL_EXACT:
        out.level = Level::Exact;
        break;
      case Q_LEVEL_FAST:
        out.level = Level::Fast;
        break;
      default:
        return std::unexpected(fmt::format(
            "unknown options level {}: use Q_LEVEL_EXACT (0) or Q_LEVEL_FAST (1)", options->level));
    }
  }
  if (holds(size, offsetof(QOptions, threads), sizeof options->threads)) {
    if (options->threads > kMaxThreads)
      return std::unexpected(
          fmt::format("options threads {} is more than {}", options->threads, kMaxThreads));
    out.threads = options->threads;
  }
  if (holds(size, offsetof(QOptions, schedule), sizeof options->schedule)) {
    switch (options->schedule) {
      case Q_SCHEDULE_AS_WRITTEN:
        out.schedule = Schedule::AsWritten;
        break;
      case Q_SCHEDULE_AUTO:
        out.schedule = Schedule::Auto;
        break;
      default:
        return std::unexpected(fmt::format(
            "unknown options schedule {}: use Q_SCHEDULE_AS_WRITTEN (0) or Q_SCHEDULE_AUTO (1)",
            options->schedule));
    }
  }
  if (holds(size, offsetof(QOptions, cache_dir), sizeof options->cache_dir) &&
      options->cache_dir != nullptr) {
    // An empty directory is an explicit "no cache", which also overrides
    // QUARN_CACHE_DIR.
    out.cache_dir = std::string(options->cache_dir);
  }
  return out;
}

}  // namespace q_core
