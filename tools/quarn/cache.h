// The command-line tool and the compile cache: which directory `quarn run`
// caches in, and the `quarn cache` command that shows and clears it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarn_tool::cache {

// The directory `quarn run` passes as its cache_dir option: none with
// --no-cache (which also empties QUARN_CACHE_DIR, so that the library does
// not pick it up) or when QUARN_CACHE_DIR is set (the library reads it, and
// an empty value turns the cache off); else $XDG_CACHE_HOME/quarn, else
// $HOME/.cache/quarn.
std::optional<std::string> directory_for_run(bool no_cache);

// `quarn cache` (ARGS empty) or `quarn cache clear`; the exit status.
int run(const std::vector<std::string>& args);

}  // namespace quarn_tool::cache
