// The CPU backend: builds generated C source into a shared object with the
// system C compiler and loads it as a Program for the host processor.
//
// A build writes the source to "<tmp>/quarn_<n>.c" (n from the nanosecond
// clock, advanced past names already taken), runs
//   cc <cc_arguments(options, source, <tmp>/quarn_<n>.so)>
// (for the exact tier: cc -O3 -shared -fPIC <source> -o ... -lm)
// with the caller's standard streams, removes the source, and loads the
// shared object, which then belongs to the Program. Builds share no state,
// so several threads may build at once (the compile cache, backends/cache.h,
// is safe to share between threads and processes).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "backends/program.h"
#include "ir/component.h"
#include "options.h"
#include "pipeline.h"

namespace q_core::backends::cpu {

// The compiler pipeline down to C text (pipeline::c_text), `observer`
// seeing each representation; a lowering failure is the debug text of its
// LowerError. With default options the text is the exact tier's.
std::expected<std::string, std::string> render(const compiler::ir::component::Component& component,
                                               const Options& options = {},
                                               const compiler::pipeline::Observer& observer = {});

// render, then compile_c_source; the program's device is Cpu.
std::expected<Program, std::string> compile(const compiler::ir::component::Component& component,
                                            const Options& options = {},
                                            const compiler::pipeline::Observer& observer = {});

// The arguments of cc for a build of `source` into `library`, the one place
// that says them (for the build and for the compile cache's key): for the
// exact tier "-O3 -shared -fPIC <source> -o <library> -lm"; the fast tier
// adds "-march=native -fopenmp-simd" before the source, and "-fopenmp" when
// threads > 1. No flag that changes values (no -ffast-math): the text alone
// decides the order of operations.
std::vector<std::string> cc_arguments(const Options& options, std::string_view source,
                                      std::string_view library);

// Builds and loads `text` with cc_arguments(options). Failures, as messages:
//   - the source file cannot be written: the system error text;
//   - cc cannot be started: the system error text (the source file stays);
//   - cc fails: "cc failed with status <exit status text>" (the source is
//     removed, a shared object it left stays);
//   - loading fails: the loader's message (the shared object stays).
// With a compile cache (options.cache_dir, else QUARN_CACHE_DIR) a hit loads
// a copy of the cached object instead of running cc, and a miss inserts what
// it built; a failure then also names a cache directory that was not used.
std::expected<Program, std::string> compile_c_source(std::string_view text,
                                                     const Options& options = {});

}  // namespace q_core::backends::cpu
