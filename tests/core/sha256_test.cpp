// SHA-256 against the standard's test vectors, whole and fed in pieces.
#include "sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using q_core::sha256::hash;
using q_core::sha256::hex;

// Each vector must hash to the same digest both whole, through hash, and fed piece by piece to a
// Hasher; the expected strings are lowercase hex.
TEST(Sha256, MatchesTheStandardVectors) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(hash(c.message)), c.digest) << c.message.size() << " bytes";
    // Pieces around the 64-byte block size straddle block boundaries.
    for (std::size_t piece : {1u, 55u, 63u, 64u, 65u, 130u}) {
      // A fresh Hasher for each piece size keeps state from leaking between runs.
      q_core::sha256::Hasher hasher;
      for (std::size_t at = 0; at < c.message.size(); at += piece)
        hasher.update(std::string_view(c.message).substr(at, piece));
      // For the empty message, update is never called, so finish alone must give the empty digest.
      // A short last piece comes from substr: 1000000 bytes by 130 ends with 40.
      EXPECT_EQ(hex(hasher.finish()), c.digest) << c.message.size() << " bytes by " << piece;
    }
  }
}

}  // namespace
