/*
 * Reports a compiler defect on stderr with the pass name, then aborts.
 */
#include "ir/defect.h"

#include <cstdio>
#include <cstdlib>

namespace compiler::ir {

void defect(std::string_view pass, std::string_view message) {
  // %.*s takes explicit lengths, since string_view data need not end in a null.
  std::fprintf(stderr, "quarn: internal error in the %.*s: %.*s\n", static_cast<int>(pass.size()),
               pass.data(), static_cast<int>(message.size()), message.data());
  std::abort();
}

}  // namespace compiler::ir
