// What a caller may ask of a compile beyond the specified default: the
// code tier, the number of threads, automatic schedules and the compile
// cache. Read from the C interface's QOptions once, at the boundary; the
// rest of the library sees only this.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quarn.h"

namespace q_core {

enum class Level : std::uint32_t { Exact = 0, Fast = 1 };
enum class Schedule : std::uint32_t { AsWritten = 0, Auto = 1 };

// The most threads a program may ask for; more is surely a mistake.
inline constexpr std::uint32_t kMaxThreads = 1024;

struct Options {
  Level level = Level::Exact;
  // 0 and 1 both mean the calling thread only.
  std::uint32_t threads = 0;
  Schedule schedule = Schedule::AsWritten;
  // The compile cache's directory. None: QUARN_CACHE_DIR decides; empty:
  // no cache.
  std::optional<std::string> cache_dir;

  // Whether these are the defaults, under which every compile behaves
  // exactly as q_compile and q_code.
  bool is_default() const {
    return level == Level::Exact && threads <= 1 && schedule == Schedule::AsWritten && !cache_dir;
  }
};

// The options a caller's QOptions asks for; NULL asks for the defaults.
// Fields that lie wholly within `size` are read, later ones are taken as
// zero; bytes past the fields this library knows must be zero. Fails with a
// message naming the field and value it cannot honour.
std::expected<Options, std::string> read_options(const QOptions* options);

}  // namespace q_core
