// SPDX-License-Identifier: MIT
#include "lib/digest_blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A compression function that keeps every block it is given.
void keep_block(void* hash, const unsigned char* block) {
  auto* kept = static_cast<std::vector<std::string>*>(hash);
  kept->emplace_back(reinterpret_cast<const char*>(block), 32);
}

// The padding of a message whose length in bits needs more than 64 bits
// (a byte count of 2^61 + 1, too long to feed): the field of 16 bytes holds
// the bits shifted out above the low word; a field of 8 holds the low word.
TEST(DigestBlocksTest, LengthFieldsHoldTheWholeBitCount) {
  struct {
    size_t field;
    std::string tail;
  } cases[] = {
      {16, std::string("\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\x08", 16)},
      {8, std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x08", 16)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    unsigned char block[16 * 3];
    uint64_t length = (uint64_t{1} << 61) + 1;
    // The partial block holds one byte of the message (at offset 1 of the
    // blocks of 32 bytes): padding starts after it.
    digest_blocks blocks = {.hash = &kept, .compress = keep_block, .block = block,
                            .block_size = 32, .length_field = c.field, .length = &length};
    block[0] = 'x';
    pad_blocks(blocks);
    ASSERT_EQ(kept.size(), 1u) << c.field;
    std::string last(reinterpret_cast<const char*>(block) + 16, 16);
    EXPECT_EQ(last, c.tail) << c.field;
    EXPECT_EQ(block[0], 'x');
    EXPECT_EQ(block[1], 0x80);
  }
}

// Hexadecimal digits, lower case, with the zero byte.
TEST(DigestBlocksTest, HexForm) {
  const unsigned char digest[] = {0x00, 0x0f, 0xa5, 0xff};
  char hex[9];
  digest_to_hex(digest, sizeof digest, hex);
  EXPECT_STREQ(hex, "000fa5ff");
}

}  // namespace
