// Internal invariant violations. A check that only a defect of the compiler
// itself can trip (a buffer the lowering numbered but cannot find again, a
// source it forgot to record) is not the user's error: reporting it as a
// message would blame their program for our fault. Such checks abort with a
// note naming the pass instead.
#pragma once

#include <string_view>

namespace compiler::ir {

// Prints "quarn: internal error in the `pass`: `message`" to stderr and
// aborts.
[[noreturn]] void defect(std::string_view pass, std::string_view message);

}  // namespace compiler::ir
