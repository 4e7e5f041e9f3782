// The fast tier's rewriting of a kernel body: every access to a parameter
// view's data, shape or layout, and to a kernel-local buffer's, becomes a
// plain name that the kernel's prologue binds once.
#pragma once

#include <map>
#include <set>
#include <string>

#include "ir/module.h"

namespace compiler::backends::c::fast {

struct Hoisted {
  // Declarations the kernel needs, by name: "const float* restrict q_r0 =
  // readonlys[0].data;", "const size_t q_r0_s1 = readonlys[0].shape[1];".
  std::map<std::string, std::string> pointers;
  std::map<std::string, std::string> sizes;
  // Sizes read from kernel-local shape and layout arrays, declared after
  // those arrays.
  std::map<std::string, std::string> local_sizes;
};

// Rewrites `body` of a kernel whose stack buffers are `locals` (by name).
// `restrict_data`: qualify the data pointers with restrict.
ir::module::Block hoist_kernel(const ir::module::Block& body, const std::set<std::string>& locals,
                               bool restrict_data, Hoisted& hoisted);

}  // namespace compiler::backends::c::fast
