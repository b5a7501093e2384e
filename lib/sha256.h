// SPDX-License-Identifier: MIT
// SHA-256, the 256-bit message digest of FIPS 180-4: a running state fed
// with any number of byte runs, then finished into 32 bytes or their 64
// lower-case hexadecimal digits. install's metalog records it for each file.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytes in one digest, and in one block of the compression function.
inline constexpr size_t sha256_digest_size = 32;
inline constexpr size_t sha256_block_size = 64;
// Characters in the hexadecimal form of a digest (without the zero byte).
inline constexpr size_t sha256_hex_length = 2 * sha256_digest_size;

// The running state of one digest.
struct sha256_state {
  uint32_t hash[8];                        // the intermediate hash value
  uint64_t length;                         // bytes fed so far
  unsigned char block[sha256_block_size];  // the bytes of a block not yet complete
};

// Starts a digest (the initial hash value of the standard).
void sha256_init(sha256_state* state);
// Feeds size bytes of data.
void sha256_update(sha256_state* state, const void* data, size_t size);
// Pads the message, writes its digest to digest; state must be started again
// before further use.
void sha256_finish(sha256_state* state, unsigned char digest[sha256_digest_size]);
// Writes the digest as 64 lower-case hexadecimal digits and a zero byte.
void sha256_to_hex(const unsigned char digest[sha256_digest_size],
                   char hex[sha256_hex_length + 1]);
