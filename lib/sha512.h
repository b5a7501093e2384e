// SPDX-License-Identifier: MIT
// SHA-512, the 512-bit message digest of FIPS 180-4: a running state fed
// with any number of byte runs, then finished into 64 bytes or their 128
// lower-case hexadecimal digits. install's metalog records it for each file
// with --digest=sha512.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Bytes in one digest, and in one block of the compression function.
inline constexpr size_t sha512_digest_size = 64;
inline constexpr size_t sha512_block_size = 128;
// Characters in the hexadecimal form of a digest (without the zero byte).
inline constexpr size_t sha512_hex_length = 2 * sha512_digest_size;

// The running state of one digest.
struct sha512_state {
  uint64_t hash[8];                        // the intermediate hash value
  uint64_t length;                         // bytes fed so far
  unsigned char block[sha512_block_size];  // the bytes of a block not yet complete
};

// Starts a digest (the initial hash value of the standard).
void sha512_init(sha512_state* state);
// Feeds size bytes of data.
void sha512_update(sha512_state* state, const void* data, size_t size);
// Pads the message, writes its digest to digest; state must be started again
// before further use.
void sha512_finish(sha512_state* state, unsigned char digest[sha512_digest_size]);
// Writes the digest as 128 lower-case hexadecimal digits and a zero byte.
void sha512_to_hex(const unsigned char digest[sha512_digest_size],
                   char hex[sha512_hex_length + 1]);
