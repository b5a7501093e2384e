// SPDX-License-Identifier: MIT
#include "lib/digest_blocks.h"

#include <string.h>

namespace {

// The digits of the hexadecimal form.
constexpr char hex_digits[] = "0123456789abcdef";
// Bits in a byte, and the shift that turns a byte count into bits.
constexpr int byte_bits = 8;
constexpr int bits_shift = 3;

}  // namespace

void feed_blocks(const digest_blocks& blocks, const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  const size_t block_size = blocks.block_size;
  size_t used = *blocks.length % block_size;
  *blocks.length += size;
  if (used > 0) {
    size_t room = block_size - used;
    if (size < room) {
      memcpy(blocks.block + used, bytes, size);
      return;
    }
    memcpy(blocks.block + used, bytes, room);
    blocks.compress(blocks.hash, blocks.block);
    bytes += room;
    size -= room;
  }
  for (; size >= block_size; bytes += block_size, size -= block_size)
    blocks.compress(blocks.hash, bytes);
  memcpy(blocks.block, bytes, size);
}

void pad_blocks(const digest_blocks& blocks) {
  const size_t block_size = blocks.block_size, field = blocks.length_field;
  size_t used = *blocks.length % block_size;
  blocks.block[used++] = 0x80;
  if (used > block_size - field) {
    memset(blocks.block + used, 0, block_size - used);
    blocks.compress(blocks.hash, blocks.block);
    used = 0;
  }
  memset(blocks.block + used, 0, block_size - field - used);
  // The length in bits, big-endian, in a field of 8 or 16 bytes: the low 64
  // bits of the byte count shifted by three, and above them the three bits
  // shifted out.
  const uint64_t words[2] = {*blocks.length << bits_shift, *blocks.length >> (64 - bits_shift)};
  unsigned char* end = blocks.block + block_size;
  for (size_t i = 0; i < field; ++i)
    end[-1 - static_cast<ptrdiff_t>(i)] =
        static_cast<unsigned char>(words[i / sizeof(uint64_t)] >> (i % sizeof(uint64_t) * byte_bits));
  blocks.compress(blocks.hash, blocks.block);
}

void digest_to_hex(const unsigned char* digest, size_t size, char* hex) {
  for (size_t i = 0; i < size; ++i) {
    hex[2 * i] = hex_digits[digest[i] >> 4];
    hex[2 * i + 1] = hex_digits[digest[i] & 0xf];
  }
  hex[2 * size] = '\0';
}
