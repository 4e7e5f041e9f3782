// The compile cache: shared objects kept in a directory across compiles and
// processes, so that building a program a second time costs a file lookup
// instead of a compiler run. It never changes what a program computes.
//
// Key. An entry is found by the SHA-256 of everything that decides the
// shared object: the quarn version, the device, the generated text, the
// compiler as named and as found on PATH (with its resolved path, size,
// modification time and `--version` output), every argument of its command
// line (the file names replaced by fixed slots), the environment variables
// through which the compiler takes more flags or files, and the host CPU
// when a flag builds for it (`-march=native` and the like). Two builds that
// differ in any of these never share an entry.
//
// Entries. "<key>.so" holds the object followed by a trailer: the object's
// SHA-256, the key, the object's length and a magic tag. A lookup reads the
// whole entry through a descriptor opened without following links, checks
// owner, mode, length, tag, key and checksum, and only then writes the
// object to a file of the program's own in the temporary directory, which is
// what gets loaded: a program never maps a cache entry, so evicting or
// clearing entries cannot disturb a running program, and freeing a program
// removes only its own file. An entry that fails a check, or whose object
// then fails to load, is removed and built again.
//
// Concurrency. An entry is written under a temporary name in the cache
// directory and renamed into place without replacing: readers never see a
// partial entry, and when two builds of one key race the first entry stays
// (the loser keeps the identical object it built itself).
//
// Safety. The directory is created with mode 0700. A directory that is a
// symbolic link, is owned by another user or is writable by other users is
// not used at all; an entry that is a link, foreign or writable by others is
// removed. The reason a directory was not used is told only when the compile
// then fails, appended to its message. Writing is best effort: a full disk
// or a read-only directory only means that nothing is inserted.
//
// Size. After each insert the directory's entries are added up, and the
// least recently used ones (by modification time, which a hit refreshes)
// are removed while the total exceeds the bound: QUARN_CACHE_MAX_SIZE, or
// 256 MiB.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/cache_dir.h"
#include "backends/program.h"

namespace q_core::backends::cache {

// What stands for the build's file names in the compiler's arguments.
inline constexpr std::string_view kSourceSlot = "<source>";
inline constexpr std::string_view kObjectSlot = "<object>";

// A build as the key sees it.
struct Recipe {
  Device device = Device::Cpu;
  // The program started: a name searched on PATH, or a path.
  std::string compiler;
  // Its arguments, with kSourceSlot and kObjectSlot for the file names.
  std::vector<std::string> arguments;
  std::string_view text;
  // The start of the program's own file name in the temporary directory.
  std::string_view file_prefix;
};

// The cache directory a compile uses: `requested` (the caller's option),
// else QUARN_CACHE_DIR when it is set and not empty, else none.
std::optional<std::string> directory_for(const std::optional<std::string>& requested);

// The key of `recipe` as 64 hex digits; nothing when the compiler cannot be
// found or started, so that the build goes on without the cache and fails
// with its usual message. Runs `<compiler> --version` at most once per
// process for each compiler file (path, inode and modification time).
std::optional<std::string> key(const Recipe& recipe);

// The entry format, for tests that plant entries: `object` with its trailer.
std::string entry_bytes(std::string_view key, std::string_view object);

// One compile's use of the cache: the directory opened and checked, and the
// key. An unusable directory leaves the session without one, with the
// reason kept for the compile's failure message.
class Session {
 public:
  Session(const std::string& dir, const Recipe& recipe);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // On a hit, the path of a new file of the program's own holding the
  // entry's verified object; nothing on a miss (a damaged entry is removed).
  std::optional<std::string> own_copy();
  // The object from own_copy did not load: remove the entry.
  void discard();
  // Inserts the freshly built object at `path`, then keeps the size bound.
  void insert(const std::string& path);
  // `error` with the reason the directory was not used, if it was not.
  std::string annotate(std::string error) const;

 private:
  std::string dir_;
  int fd_ = -1;
  std::optional<std::string> key_;
  std::string_view file_prefix_;
  std::optional<std::string> refusal_;
};

// Removes `path`, ignoring failure (it may be gone already).
void remove_file(const std::string& path);

// Builds through the cache in `dir`, or exactly as without it when there is
// none. `build()` returns the path of a fresh object; `load(path)` makes the
// result from an object file, failing when it is not a usable program.
template <class Build, class Load>
auto build_cached(const std::optional<std::string>& dir, const Recipe& recipe, Build&& build,
                  Load&& load) -> decltype(load(std::string())) {
  if (!dir) {
    auto path = build();
    if (!path) return std::unexpected(std::move(path.error()));
    return load(std::move(*path));
  }
  Session session(*dir, recipe);
  if (auto own = session.own_copy()) {
    auto loaded = load(*own);
    if (loaded) return loaded;
    remove_file(*own);
    session.discard();
  }
  auto path = build();
  if (!path) return std::unexpected(session.annotate(std::move(path.error())));
  const std::string built = *path;
  auto loaded = load(std::move(*path));
  if (!loaded) return std::unexpected(session.annotate(std::move(loaded.error())));
  session.insert(built);
  return loaded;
}

}  // namespace q_core::backends::cache
