// SPDX-License-Identifier: MIT
#include "lib/sha256.h"

#include <string.h>

#include "lib/digest_blocks.h"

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

// The rotation counts of the digest's functions.
constexpr sha2_counts counts = {{2, 13, 22}, {6, 11, 25}, {7, 18, 3}, {17, 19, 10}};

// The compression function on one 64-byte block.
void compress(void* hash, const unsigned char* block) {
  sha2_compress<uint32_t, 64, counts>(static_cast<uint32_t*>(hash), block, round_constants);
}

// The block buffer of state.
digest_blocks blocks_of(sha256_state* state) {
  return {.hash = state->hash, .compress = compress, .block = state->block,
          .block_size = sha256_block_size, .length_field = length_field, .length = &state->length};
}

}  // namespace

void sha256_init(sha256_state* state) {
  memcpy(state->hash, initial_hash, sizeof initial_hash);
  state->length = 0;
}

void sha256_update(sha256_state* state, const void* data, size_t size) {
  feed_blocks(blocks_of(state), data, size);
}

void sha256_finish(sha256_state* state, unsigned char digest[sha256_digest_size]) {
  pad_blocks(blocks_of(state));
  sha2_output(state->hash, digest);
}

void sha256_to_hex(const unsigned char digest[sha256_digest_size],
                   char hex[sha256_hex_length + 1]) {
  digest_to_hex(digest, sha256_digest_size, hex);
}
