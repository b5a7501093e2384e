// SPDX-License-Identifier: MIT
#include "lib/sha512.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

// The digest of data fed in runs of at most chunk bytes.
std::string digest_of(const std::string& data, size_t chunk) {
  sha512_state state;
  sha512_init(&state);
  for (size_t at = 0; at < data.size(); at += chunk)
    sha512_update(&state, data.data() + at, std::min(chunk, data.size() - at));
  unsigned char digest[sha512_digest_size];
  sha512_finish(&state, digest);
  char hex[sha512_hex_length + 1];
  sha512_to_hex(digest, hex);
  return hex;
}

const std::string two_blocks =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
const char two_blocks_digest[] =
    "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
    "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909";
const char million_digest[] =
    "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
    "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b";

// The published examples of the standard: the empty message, one block
// ("abc"), a message of 112 bytes whose padding needs a second block, and
// one million repetitions of "a".
TEST(Sha512Test, PublishedExamples) {
  struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"",
       "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
       "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
      {"abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
      {two_blocks, two_blocks_digest},
      {std::string(1000000, 'a'), million_digest},
  };
  for (const auto& c : cases)
    EXPECT_EQ(digest_of(c.message, c.message.size() + 1), c.digest)
        << c.message.size() << " bytes";
}

// However the message is cut into runs, the digest is the same.
TEST(Sha512Test, RunsOfAnySizeGiveTheSameDigest) {
  const std::string million(1000000, 'a');
  for (size_t chunk : {1, 3, 111, 127, 128, 129, 4096, 100003})
    EXPECT_EQ(digest_of(million, chunk), million_digest) << "runs of " << chunk;
  for (size_t chunk : {1, 7, 112, 128})
    EXPECT_EQ(digest_of(two_blocks, chunk), two_blocks_digest) << "runs of " << chunk;
}

}  // namespace
