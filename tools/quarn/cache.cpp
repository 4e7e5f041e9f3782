/*
 * Works out where the command-line tool's compile cache lives and implements the `quarn cache`
 * command. Both read the same environment, in order: QUARN_CACHE_DIR first, then an absolute
 * XDG_CACHE_HOME, then HOME. run validates its arguments, picks the directory with choose, and
 * reads the size limit from the cache store. It then clears the directory or prints a summary of
 * it. Store failures go to stderr with status 1, and bad arguments get status 2.
 */
#include "quarn/cache.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "backends/cache_dir.h"

namespace quarn_tool::cache {

namespace store = q_core::backends::cache;

namespace {

// The user's cache location: $XDG_CACHE_HOME/quarn (an absolute path, as
// the base directory convention asks), else $HOME/.cache/quarn.
std::optional<std::string> user_cache_dir() {
  // A relative or empty XDG_CACHE_HOME fails the '/' test and falls through to HOME, rather than
  // giving a relative cache path.
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg == '/') return fmt::format("{}/quarn", xdg);
  const char* home = std::getenv("HOME");
  // An empty HOME is treated like an unset one; with neither variable usable there is no default
  // directory.
  if (home != nullptr && *home != '\0') return fmt::format("{}/.cache/quarn", home);
  return std::nullopt;
}

// The directory the tool's compiles use, or why there is none.
struct Choice {
  std::optional<std::string> dir;
  std::string off_because;
};

// Unlike directory_for_run, this honours QUARN_CACHE_DIR itself. Set but empty means the cache is
// off, while unset falls back to the user's cache directory.
Choice choose() {
  if (const char* value = std::getenv("QUARN_CACHE_DIR")) {
    if (*value == '\0') return {std::nullopt, "QUARN_CACHE_DIR is empty"};
    return {std::string(value), ""};
  }
  if (auto dir = user_cache_dir()) return {std::move(dir), ""};
  return {std::nullopt, "neither XDG_CACHE_HOME nor HOME is set"};
}

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  // The unit index stops at 3, so values past 1024 TiB stay in TiB rather than indexing past the
  // table.
  for (; value >= 1024 && unit < 3; ++unit) value /= 1024;
  return fmt::format("{:.1f} {}", value, units[unit]);
}

void print_error(std::string_view message) {
  fmt::print(stderr, "quarn: {}\n", message);
}

}  // namespace

// Overwrite flag 1 empties QUARN_CACHE_DIR even when the user had set it to a directory.
std::optional<std::string> directory_for_run(bool no_cache) {
  if (no_cache) {
    ::setenv("QUARN_CACHE_DIR", "", 1);
    return std::nullopt;
  }
  if (std::getenv("QUARN_CACHE_DIR") != nullptr) return std::nullopt;
  return user_cache_dir();
}

int run(const std::vector<std::string>& args) {
  // Only a lone "clear" selects clearing. Any other non-empty argument list is rejected, and the
  // message names its first argument.
  const bool clearing = args.size() == 1 && args[0] == "clear";
  if (!args.empty() && !clearing) {
    print_error(fmt::format(
        "unexpected argument `{}` (expected `quarn cache` or `quarn cache clear`)", args[0]));
    fmt::print(stderr, "run `quarn help` for usage\n");
    return 2;
  }
  const Choice choice = choose();
  // A disabled cache is reported on stdout with status 0, for both the summary and clear.
  if (!choice.dir) {
    fmt::print("compile cache: off ({})\n", choice.off_because);
    return 0;
  }
  // The limit's warning is printed before either action, so both `quarn cache` and `quarn cache
  // clear` show it.
  const store::SizeLimit limit = store::size_limit();
  if (limit.warning) print_error(fmt::format("warning: {}", *limit.warning));
  if (clearing) {
    // On success the result carries how many entries and bytes were removed, which feed the report
    // line.
    auto removed = store::clear(*choice.dir);
    if (!removed) {
      print_error(removed.error());
      return 1;
    }
    fmt::print("removed {} entries ({}) from {}\n", removed->entries, size_text(removed->bytes),
               *choice.dir);
    return 0;
  }
  auto summary = store::summarize(*choice.dir);
  if (!summary) {
    print_error(summary.error());
    return 1;
  }
  // The limit line shows the store's configured maximum next to the current size, both through
  // size_text.
  fmt::print("directory: {}\nentries: {}\nsize: {} (at most {})\n", *choice.dir, summary->entries,
             size_text(summary->bytes), size_text(limit.bytes));
  return 0;
}

}  // namespace quarn_tool::cache
