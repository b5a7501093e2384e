// SPDX-License-Identifier: MIT
#include "lib/sha256.h"

#include <string.h>

namespace {

// The first 32 bits of the fractional parts of the cube roots of the first
// 64 prime numbers.
constexpr uint32_t round_constants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
    0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
    0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
    0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
    0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
    0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
    0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
    0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
    0xc67178f2,
};

// The first 32 bits of the fractional parts of the square roots of the first
// eight prime numbers.
constexpr uint32_t initial_hash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Bytes at the end of the last block that hold the message length in bits.
constexpr size_t length_field = 8;

// The digits of the hexadecimal form.
constexpr char hex_digits[] = "0123456789abcdef";

inline uint32_t rotate_right(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t choose(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (~x & z); }
inline uint32_t majority(uint32_t x, uint32_t y, uint32_t z) { return (x & y) ^ (x & z) ^ (y & z); }
inline uint32_t big_sigma0(uint32_t x) { return rotate_right(x, 2) ^ rotate_right(x, 13) ^ rotate_right(x, 22); }
inline uint32_t big_sigma1(uint32_t x) { return rotate_right(x, 6) ^ rotate_right(x, 11) ^ rotate_right(x, 25); }
inline uint32_t small_sigma0(uint32_t x) { return rotate_right(x, 7) ^ rotate_right(x, 18) ^ (x >> 3); }
inline uint32_t small_sigma1(uint32_t x) { return rotate_right(x, 17) ^ rotate_right(x, 19) ^ (x >> 10); }

// The compression function on one 64-byte block.
void compress(uint32_t hash[8], const unsigned char* block) {
  uint32_t schedule[64];
  for (int t = 0; t < 16; ++t)
    schedule[t] = uint32_t{block[4 * t]} << 24 | uint32_t{block[4 * t + 1]} << 16 |
                  uint32_t{block[4 * t + 2]} << 8 | uint32_t{block[4 * t + 3]};
  for (int t = 16; t < 64; ++t)
    schedule[t] = small_sigma1(schedule[t - 2]) + schedule[t - 7] +
                  small_sigma0(schedule[t - 15]) + schedule[t - 16];
  uint32_t a = hash[0], b = hash[1], c = hash[2], d = hash[3];
  uint32_t e = hash[4], f = hash[5], g = hash[6], h = hash[7];
  for (int t = 0; t < 64; ++t) {
    uint32_t t1 = h + big_sigma1(e) + choose(e, f, g) + round_constants[t] + schedule[t];
    uint32_t t2 = big_sigma0(a) + majority(a, b, c);
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  hash[0] += a;
  hash[1] += b;
  hash[2] += c;
  hash[3] += d;
  hash[4] += e;
  hash[5] += f;
  hash[6] += g;
  hash[7] += h;
}

}  // namespace

void sha256_init(sha256_state* state) {
  memcpy(state->hash, initial_hash, sizeof initial_hash);
  state->length = 0;
}

void sha256_update(sha256_state* state, const void* data, size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  size_t used = state->length % sha256_block_size;
  state->length += size;
  if (used > 0) {
    size_t room = sha256_block_size - used;
    if (size < room) {
      memcpy(state->block + used, bytes, size);
      return;
    }
    memcpy(state->block + used, bytes, room);
    compress(state->hash, state->block);
    bytes += room;
    size -= room;
  }
  for (; size >= sha256_block_size; bytes += sha256_block_size, size -= sha256_block_size)
    compress(state->hash, bytes);
  memcpy(state->block, bytes, size);
}

void sha256_finish(sha256_state* state, unsigned char digest[sha256_digest_size]) {
  size_t used = state->length % sha256_block_size;
  uint64_t bits = state->length * 8;
  // A one bit, then zeros up to the length field (in a second block when
  // the first has no room for it).
  state->block[used++] = 0x80;
  if (used > sha256_block_size - length_field) {
    memset(state->block + used, 0, sha256_block_size - used);
    compress(state->hash, state->block);
    used = 0;
  }
  memset(state->block + used, 0, sha256_block_size - length_field - used);
  for (size_t i = 0; i < length_field; ++i)
    state->block[sha256_block_size - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  compress(state->hash, state->block);
  for (int i = 0; i < 8; ++i) {
    digest[4 * i] = static_cast<unsigned char>(state->hash[i] >> 24);
    digest[4 * i + 1] = static_cast<unsigned char>(state->hash[i] >> 16);
    digest[4 * i + 2] = static_cast<unsigned char>(state->hash[i] >> 8);
    digest[4 * i + 3] = static_cast<unsigned char>(state->hash[i]);
  }
}

void sha256_to_hex(const unsigned char digest[sha256_digest_size],
                   char hex[sha256_hex_length + 1]) {
  for (size_t i = 0; i < sha256_digest_size; ++i) {
    hex[2 * i] = hex_digits[digest[i] >> 4];
    hex[2 * i + 1] = hex_digits[digest[i] & 0xf];
  }
  hex[sha256_hex_length] = '\0';
}
