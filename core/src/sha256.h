// SHA-256 (FIPS 180-4), for the compile cache's keys and its entries'
// checksums. Small and dependency-free: the library may need nothing at run
// time but libc, libm and the system compiler.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace q_core::sha256 {

using Digest = std::array<std::uint8_t, 32>;

// An incremental hash: update with any number of pieces, then finish once.
class Hasher {
 public:
  Hasher();
  void update(std::string_view bytes);
  Digest finish();

 private:
  void block(const std::uint8_t* data);

  std::array<std::uint32_t, 8> state_;
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

Digest hash(std::string_view bytes);

// 64 lower-case hexadecimal digits.
std::string hex(const Digest& digest);

}  // namespace q_core::sha256
