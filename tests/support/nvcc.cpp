/*
 * Checks for an executable CUDA compiler: a QUARN_NVCC path decides alone, and otherwise each
 * colon-separated PATH entry is probed for nvcc.
 */
#include "support/nvcc.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

bool nvcc_available() {
  if (const char* named = std::getenv("QUARN_NVCC")) return ::access(named, X_OK) == 0;
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::istringstream dirs(path);
  // Empty entries are skipped.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((std::filesystem::path(dir) / "nvcc").c_str(), X_OK) == 0)
      return true;
  }
  return false;
}
