/*
 * Manages the compile cache's directory on disk. open_directory opens it without following a link,
 * optionally creating it first, and rejects it unless the effective user owns it and no one else
 * can write to it. list_entries finds entries, whose names are a 64-digit lowercase hex key plus
 * ".so", and can delete temporary files older than an hour along the way. keep_bound, summarize
 * and clear all work from that listing: keep_bound deletes the entries modified longest ago until
 * the total fits size_limit, summarize only counts them, and clear deletes all of them.
 */
#include "backends/cache_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backends/program.h"

namespace q_core::backends::cache {

namespace {

// An entry's name is this many lowercase hex digits followed by ".so", 67 characters in all.
constexpr std::size_t kKeySize = 64;
// 256 << 20 = 268435456 bytes, the "256M" that size_limit's warning names.
constexpr std::uint64_t kDefaultLimit = std::uint64_t{256} << 20;
// A temporary file this old belongs to a writer that died.
constexpr long kStaleSeconds = 3600;

// Nanoseconds since the epoch, so entries written within the same second still order; 2 s and 5 ns
// give 2000000005.
std::uint64_t mtime_ns(const struct stat& status) {
  return static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
}

// Uppercase hex digits, or any name longer or shorter than 67 characters (such as a temporary
// file's), are not entries.
bool is_entry_name(std::string_view name) {
  if (name.size() != kKeySize + 3 || !name.ends_with(".so")) return false;
  return std::ranges::all_of(name.substr(0, kKeySize), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

std::string reason_for_open_failure(const std::string& dir, int error) {
  struct stat status {};
  // Since open's errno alone (ELOOP, ENOTDIR) says little, lstat tells a link or a non-directory
  // apart; if lstat also fails, the open's own errno is reported.
  if (::lstat(dir.c_str(), &status) == 0) {
    if (S_ISLNK(status.st_mode)) return "it is a symbolic link";
    if (!S_ISDIR(status.st_mode)) return "it is not a directory";
  }
  return fmt::format("it cannot be opened: {}", system_error_text(error));
}

// Creates `dir` and its missing parents with mode 0700; whatever fails
// shows when the directory is opened.
void make_directories(const std::string& dir) {
  // Starting the search at index 1 skips the root slash of an absolute path: "/a/b" makes "/a" and
  // then "/a/b". mkdir errors such as EEXIST are ignored.
  for (std::size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string prefix = dir.substr(0, slash);
    if (!prefix.empty()) ::mkdir(prefix.c_str(), 0700);
    if (slash == std::string::npos) return;
  }
}

struct Listed {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t used = 0;  // modification time, ns
};

// The entries in the open directory `dir`, which stays open; with
// `remove_stale`, temporary files left by writers that died are removed on
// the way.
std::vector<Listed> list_entries(int dir, bool remove_stale) {
  std::vector<Listed> entries;
  // closedir closes the descriptor handed to fdopendir, so a duplicate is used to keep the
  // caller's `dir` open.
  const int copy = ::dup(dir);
  if (copy < 0) return entries;
  // The duplicate shares its read offset with `dir`, and an earlier listing leaves that offset at
  // the end; hence the rewind before reading.
  DIR* stream = ::fdopendir(copy);
  if (stream == nullptr) {
    ::close(copy);
    return entries;
  }
  ::rewinddir(stream);
  const std::time_t now = ::time(nullptr);
  while (const dirent* item = ::readdir(stream)) {
    const std::string name = item->d_name;
    const bool entry = is_entry_name(name);
    if (!entry && !name.starts_with(kTempPrefix)) continue;
    struct stat status {};
    // Without following links, a symbolic link named like an entry is listed with the link's own
    // size; a name that vanished after readdir is skipped.
    if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A temporary file is removed only once its modification time lies more than kStaleSeconds in
    // the past, e.g. one written at t is removed when seen after t + 3600.
    if (entry) {
      entries.push_back({name, static_cast<std::uint64_t>(status.st_size), mtime_ns(status)});
    } else if (remove_stale && now > status.st_mtim.tv_sec + kStaleSeconds) {
      ::unlinkat(dir, name.c_str(), 0);
    }
  }
  ::closedir(stream);
  return entries;
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Checked before the multiply: (UINT64_MAX - 9) / 10 is the largest value that can take any
    // further digit without overflowing.
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  // Text without a leading digit, such as "" or "K", is no size.
  if (i == 0) return std::nullopt;
  const std::string_view unit = text.substr(i);
  int shift = 0;
  if (unit == "K") {
    shift = 10;
  } else if (unit == "M") {
    shift = 20;
  } else if (unit == "G") {
    shift = 30;
  } else if (!unit.empty()) {
    return std::nullopt;
  }
  // "12M" gives 12 << 20 = 12582912; a value whose shift would lose high bits is refused.
  if (value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

// The open directory, or an empty summary for one that does not exist.
std::expected<std::optional<int>, std::string> open_existing(const std::string& dir) {
  auto fd = open_directory(dir, false);
  if (fd) return *fd;
  struct stat status {};
  // Only a path that lstat finds missing counts as absent; any other failure is returned as a
  // refusal.
  if (::lstat(dir.c_str(), &status) != 0 && errno == ENOENT) return std::nullopt;
  return std::unexpected(refusal_text(dir, fd.error()));
}

}  // namespace

std::string entry_name(std::string_view key) {
  return fmt::format("{}.so", key);
}

std::optional<std::string> distrust(const struct stat& status) {
  // Compares against the effective uid; mode 0775 fails on the group write bit and is reported as
  // "0775".
  if (status.st_uid != ::geteuid())
    return fmt::format("it is owned by another user (uid {})", status.st_uid);
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("it is writable by other users (mode {:04o})", status.st_mode & 07777);
  return std::nullopt;
}

std::expected<int, std::string> open_directory(const std::string& dir, bool create) {
  // O_NOFOLLOW refuses a link as the final component, O_DIRECTORY refuses a non-directory, and
  // O_CLOEXEC keeps the descriptor out of programs the process starts.
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(dir.c_str(), flags);
  // A path is created only when it is missing and `create` is set; the second open reports any
  // failure of make_directories.
  if (fd < 0 && errno == ENOENT && create) {
    make_directories(dir);
    fd = ::open(dir.c_str(), flags);
  }
  if (fd < 0) return std::unexpected(reason_for_open_failure(dir, errno));
  struct stat status {};
  // Checking the descriptor rather than the path describes the directory actually opened.
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(fmt::format("it cannot be read: {}", system_error_text(error)));
  }
  if (auto reason = distrust(status)) {
    ::close(fd);
    return std::unexpected(std::move(*reason));
  }
  return fd;
}

std::string refusal_text(const std::string& dir, std::string_view reason) {
  return fmt::format("compile cache {} not used: {}", dir, reason);
}

SizeLimit size_limit() {
  const char* value = std::getenv("QUARN_CACHE_MAX_SIZE");
  // Unset or empty means the default with no warning; an unparsable value also falls back to the
  // default but carries a warning.
  if (value == nullptr || *value == '\0') return {kDefaultLimit, std::nullopt};
  if (auto bytes = parse_size(value)) return {*bytes, std::nullopt};
  return {kDefaultLimit,
          fmt::format("QUARN_CACHE_MAX_SIZE={} is not a size (bytes, or a number followed by K, "
                      "M or G); the default 256M is used",
                      value)};
}

void keep_bound(int dir) {
  std::vector<Listed> entries = list_entries(dir, true);
  std::uint64_t total = 0;
  for (const Listed& entry : entries) total += entry.size;
  const std::uint64_t limit = size_limit().bytes;
  if (total <= limit) return;
  // Ascending modification time puts the least recently used entries first. Only a successful
  // unlink lowers the total: with a limit of 100 and entries of 60 (older) and 50, only the 60 is
  // removed.
  std::ranges::sort(entries, {}, &Listed::used);
  for (const Listed& entry : entries) {
    if (total <= limit) return;
    if (::unlinkat(dir, entry.name.c_str(), 0) == 0) total -= entry.size;
  }
}

std::expected<Summary, std::string> summarize(const std::string& dir) {
  auto fd = open_existing(dir);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Summary summary;
  if (!*fd) return summary;
  // Stale files are not removed here, so a summary leaves the directory unchanged.
  for (const Listed& entry : list_entries(**fd, false)) {
    ++summary.entries;
    summary.bytes += entry.size;
  }
  ::close(**fd);
  return summary;
}

std::expected<Summary, std::string> clear(const std::string& dir) {
  auto fd = open_existing(dir);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Summary removed;
  if (!*fd) return removed;
  for (const Listed& entry : list_entries(**fd, true)) {
    // An entry that cannot be unlinked, for example because another process removed it first, is
    // not counted.
    if (::unlinkat(**fd, entry.name.c_str(), 0) != 0) continue;
    ++removed.entries;
    removed.bytes += entry.size;
  }
  ::close(**fd);
  return removed;
}

}  // namespace q_core::backends::cache
