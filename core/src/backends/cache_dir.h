// The compile cache's directory, apart from what is in its entries: opening
// it safely, naming and listing entries, the size bound and its eviction,
// and the summary and clearing the command-line tool offers. Needs nothing
// of the rest of the library, so that the tool can link it on its own. The
// cache itself is described in backends/cache.h.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace q_core::backends::cache {

// The start of a temporary file's name in the directory.
inline constexpr std::string_view kTempPrefix = ".tmp-";

// "<key>.so".
std::string entry_name(std::string_view key);

// Why a file or directory of the cache may not be trusted, if it may not:
// it is owned by another user, or writable by other users.
std::optional<std::string> distrust(const struct stat& status);

// The directory opened (O_NOFOLLOW) and checked, as a descriptor, or the
// reason it is not used: a symbolic link, not a directory, foreign, writable
// by others, or a system error. With `create`, a missing directory and its
// missing parents are made with mode 0700 first.
std::expected<int, std::string> open_directory(const std::string& dir, bool create);

// "compile cache <dir> not used: <reason>".
std::string refusal_text(const std::string& dir, std::string_view reason);

// The bound on the directory's total size and, when QUARN_CACHE_MAX_SIZE is
// set to something that is no size, a warning saying so (the default is
// used then). A size is a number of bytes, or a number followed by K, M or
// G (powers of 1024).
struct SizeLimit {
  std::uint64_t bytes = 0;
  std::optional<std::string> warning;
};
SizeLimit size_limit();

// Removes the least recently used entries (oldest modification time) of
// the open directory while their total exceeds size_limit(), and temporary
// files left by writers that died.
void keep_bound(int dir);

// What a cache directory holds: its entries and their total size.
struct Summary {
  std::size_t entries = 0;
  std::uint64_t bytes = 0;
};

// The entries in `dir`; an absent directory holds none. Fails with
// refusal_text for a directory that is not used.
std::expected<Summary, std::string> summarize(const std::string& dir);

// Removes every entry (and temporary files left by writers that died) from
// `dir` and returns what the entries were.
std::expected<Summary, std::string> clear(const std::string& dir);

}  // namespace q_core::backends::cache
