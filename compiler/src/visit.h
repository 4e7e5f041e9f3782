// Exhaustive dispatch over a std::variant. `std::visit(overloaded{...}, v)`
// with one lambda per kind does not compile while a kind lacks a handler, so
// adding a kind to a representation points at every place that must handle
// it; a chain of `get_if` tests would fall through or throw at run time.
#pragma once

namespace compiler {

// The call operators of every lambda in one overload set.
template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace compiler
