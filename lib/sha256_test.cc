// SPDX-License-Identifier: MIT
#include "lib/sha256.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>

namespace {

// The digest of size bytes of data fed in runs of at most chunk bytes.
std::string digest_of(const std::string& data, size_t chunk) {
  sha256_state state;
  sha256_init(&state);
  for (size_t at = 0; at < data.size(); at += chunk)
    sha256_update(&state, data.data() + at, std::min(chunk, data.size() - at));
  unsigned char digest[sha256_digest_size];
  sha256_finish(&state, digest);
  char hex[sha256_hex_length + 1];
  sha256_to_hex(digest, hex);
  return hex;
}

// The published examples of the standard: the empty message, one block,
// a message whose padding needs a second block, one of two blocks, and one
// million repetitions of "a".
TEST(Sha256Test, PublishedExamples) {
  struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(digest_of(c.message, c.message.size() + 1), c.digest)
        << c.message.size() << " bytes";
}

// However the message is cut into runs, the digest is the same.
TEST(Sha256Test, RunsOfAnySizeGiveTheSameDigest) {
  const std::string million(1000000, 'a');
  const char* expected = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";
  for (size_t chunk : {1, 3, 55, 63, 64, 65, 4096, 100003})
    EXPECT_EQ(digest_of(million, chunk), expected) << "runs of " << chunk;
  const std::string two_blocks =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
  for (size_t chunk : {1, 7, 56, 64})
    EXPECT_EQ(digest_of(two_blocks, chunk),
              "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1")
        << "runs of " << chunk;
}

}  // namespace
