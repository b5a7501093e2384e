// SPDX-License-Identifier: MIT
// What the SHA-2 digests share: feeding byte runs to a compression function
// one whole block at a time, the padding of the last block with the
// message length in bits, the compression function itself for a word size
// and its rotation counts, the digest's bytes from the hash words, and the
// lower-case hexadecimal form of a digest. Each digest (lib/sha256,
// lib/sha512) keeps only its own state, constants and counts.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The compression function of a digest: mixes one block into hash.
using compress_function = void (*)(void* hash, const unsigned char* block);

// The running buffer of one digest: its partial block and the bytes fed.
struct digest_blocks {
  void* hash;                  // the intermediate hash value
  compress_function compress;  // the digest's compression function
  unsigned char* block;        // block_size bytes for a block not yet complete
  size_t block_size;           // bytes in one block
  size_t length_field;         // bytes at the end of the last block for the length
  uint64_t* length;            // bytes fed so far
};

// Feeds size bytes of data, compressing every block as it completes.
void feed_blocks(const digest_blocks& blocks, const void* data, size_t size);

// Pads the message (a one bit, zeros, its length in bits big-endian in the
// length field, in a second block when the first has no room for it) and
// compresses what is left.
void pad_blocks(const digest_blocks& blocks);

// Writes the size bytes of digest as 2 * size lower-case hexadecimal digits
// and a zero byte.
void digest_to_hex(const unsigned char* digest, size_t size, char* hex);

// The rotation counts of the four functions of one SHA-2 digest (the last
// count of the two small ones is a shift).
struct sha2_counts {
  int big0[3], big1[3], small0[3], small1[3];
};

// Rotates x right by n bits.
template <typename Word>
inline Word rotate_right(Word x, int n) {
  return static_cast<Word>((x >> n) | (x << (8 * sizeof(Word) - static_cast<unsigned>(n))));
}

// The compression function of a SHA-2 digest of Word words and Rounds
// rounds on one block of 16 words, big-endian, with its round constants.
template <typename Word, int Rounds, sha2_counts C>
void sha2_compress(Word hash[8], const unsigned char* block, const Word (&constants)[Rounds]) {
  Word w[Rounds];
  for (int t = 0; t < 16; ++t) {
    Word word = 0;
    for (size_t i = 0; i < sizeof(Word); ++i) word = static_cast<Word>(word << 8 | block[sizeof(Word) * t + i]);
    w[t] = word;
  }
  for (int t = 16; t < Rounds; ++t) {
    Word s0 = rotate_right(w[t - 15], C.small0[0]) ^ rotate_right(w[t - 15], C.small0[1]) ^ (w[t - 15] >> C.small0[2]);
    Word s1 = rotate_right(w[t - 2], C.small1[0]) ^ rotate_right(w[t - 2], C.small1[1]) ^ (w[t - 2] >> C.small1[2]);
    w[t] = static_cast<Word>(s1 + w[t - 7] + s0 + w[t - 16]);
  }
  Word v[8];
  for (int i = 0; i < 8; ++i) v[i] = hash[i];
  for (int t = 0; t < Rounds; ++t) {
    Word a = v[0], e = v[4];
    Word sum1 = rotate_right(e, C.big1[0]) ^ rotate_right(e, C.big1[1]) ^ rotate_right(e, C.big1[2]);
    Word choice = (e & v[5]) ^ (~e & v[6]);
    Word t1 = static_cast<Word>(v[7] + sum1 + choice + constants[t] + w[t]);
    Word sum0 = rotate_right(a, C.big0[0]) ^ rotate_right(a, C.big0[1]) ^ rotate_right(a, C.big0[2]);
    Word majority = (a & v[1]) ^ (a & v[2]) ^ (v[1] & v[2]);
    for (int i = 7; i > 0; --i) v[i] = v[i - 1];
    v[4] = static_cast<Word>(v[4] + t1);
    v[0] = static_cast<Word>(t1 + sum0 + majority);
  }
  for (int i = 0; i < 8; ++i) hash[i] = static_cast<Word>(hash[i] + v[i]);
}

// Writes the eight hash words big-endian to digest.
template <typename Word>
void sha2_output(const Word hash[8], unsigned char* digest) {
  for (size_t i = 0; i < 8; ++i)
    for (size_t j = 0; j < sizeof(Word); ++j)
      digest[sizeof(Word) * i + j] = static_cast<unsigned char>(hash[i] >> (8 * (sizeof(Word) - 1 - j)));
}
