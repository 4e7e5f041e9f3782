// system_error_text on its own, so that the command-line tool's cache
// commands can link it without the rest of the backends.
#include <cstring>

#include <fmt/format.h>

#include "backends/program.h"

namespace q_core::backends {

std::string system_error_text(int errnum) {
  char buffer[256];
  const char* description = ::strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", description, errnum);
}

}  // namespace q_core::backends
