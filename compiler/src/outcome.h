// The result type of every fallible step of the compiler: the value it
// computes, or the error that says why there is none. Validators and
// internal steps report a message (`Outcome<void>`, `Outcome<T>`); the
// parser reports a ParseError, the lowerings a LowerError, the CUDA
// renderer a RenderError, the component validator an ExprError, each as the
// second parameter.
#pragma once

#include <expected>
#include <string>

namespace compiler {

template <class T, class E = std::string>
using Outcome = std::expected<T, E>;

}  // namespace compiler
