// The streaming SipHash against a straightforward reference written from the published algorithm
// (whole message in memory, one block at a time), and against published test vectors.
#include "telva_arrow/hashing/siphash.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "telva_arrow/hashing/row_hasher.hpp"

namespace telva_arrow::hashing {
namespace {

// Recomputes SipHash from the whole message with a plain reference, then holds the streaming
// classes to it. The reference is first checked against published vectors, so that its output can
// serve as the expected value in the later tests. Those feed the same message to the streaming
// state in random pieces, or through a hasher started from fixed keys, and compare the output
// bytes. The rotation needs b from 1 to 63, since shifting by 64 is undefined.
std::uint64_t rotl(std::uint64_t x, int b) {
  return (x << b) | (x >> (64 - b));
}

struct Reference {
  // Rounds run for each message word, and rounds run before each output word.
  int c, d;
  bool wide;  // 128-bit output

  // Returns the output bytes (8 or 16).
  std::vector<std::uint8_t> hash(const std::uint8_t key[16], const std::vector<std::uint8_t>& m) {
    std::uint64_t k0 = 0, k1 = 0;
    // Going from the highest index down leaves key[0] in the low byte, so kKey gives k0 =
    // 0x0706050403020100, the constant the streaming tests pass.
    for (int i = 7; i >= 0; --i) k0 = (k0 << 8) | key[i];
    for (int i = 15; i >= 8; --i) k1 = (k1 << 8) | key[i];
    std::uint64_t v[4] = {0x736f6d6570736575ULL ^ k0, 0x646f72616e646f6dULL ^ k1,
                          0x6c7967656e657261ULL ^ k0, 0x7465646279746573ULL ^ k1};
    if (wide) v[1] ^= 0xee;
    auto sipround = [&v] {
      v[0] += v[1];
      v[1] = rotl(v[1], 13);
      v[1] ^= v[0];
      v[0] = rotl(v[0], 32);
      v[2] += v[3];
      v[3] = rotl(v[3], 16);
      v[3] ^= v[2];
      v[0] += v[3];
      v[3] = rotl(v[3], 21);
      v[3] ^= v[0];
      v[2] += v[1];
      v[1] = rotl(v[1], 17);
      v[1] ^= v[2];
      v[2] = rotl(v[2], 32);
    };
    const std::size_t blocks = m.size() / 8;
    // The bound is inclusive because a last word is always absorbed, even for an empty message or
    // a multiple of 8. With 15 bytes, blocks is 1: pass 0 reads bytes 0 to 7, pass 1 builds the
    // last word.
    for (std::size_t b = 0; b <= blocks; ++b) {
      std::uint64_t word = 0;
      if (b < blocks) {
        for (int i = 7; i >= 0; --i) word = (word << 8) | m[b * 8 + i];
      } else {
        // The length modulo 256 takes the top byte; at most seven tail bytes fill those below, so
        // they never overlap. For 15 bytes the top byte is 0x0f and bytes 8 to 14 lie under it.
        word = static_cast<std::uint64_t>(m.size() & 0xff) << 56;
        for (std::size_t i = 0; i < m.size() % 8; ++i) {
          word |= static_cast<std::uint64_t>(m[b * 8 + i]) << (8 * i);
        }
      }
      v[3] ^= word;
      for (int i = 0; i < c; ++i) sipround();
      v[0] ^= word;
    }
    v[2] ^= wide ? 0xee : 0xff;
    for (int i = 0; i < d; ++i) sipround();
    std::vector<std::uint8_t> out;
    auto emit = [&out](std::uint64_t w) {
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    };
    emit(v[0] ^ v[1] ^ v[2] ^ v[3]);
    if (wide) {
      // The second half goes on from the state left by the first, so it must follow the first
      // emit.
      v[1] ^= 0xdd;
      for (int i = 0; i < d; ++i) sipround();
      emit(v[0] ^ v[1] ^ v[2] ^ v[3]);
    }
    return out;
  }
};

constexpr std::uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<std::uint8_t> counting(std::size_t n) {
  std::vector<std::uint8_t> m(n);
  for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i);
  return m;
}

// Low byte first, the order in which the reference emits its words.
std::vector<std::uint8_t> bytes_of(u128 value) {
  std::vector<std::uint8_t> out;
  for (int i = 0; i < 16; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  return out;
}

TEST(SipHashReference, MatchesPublishedVectors) {
  // The paper's worked example: SipHash-2-4, key 00..0f, the 15 bytes 00..0e.
  Reference sip24{2, 4, false};
  EXPECT_EQ(sip24.hash(kKey, counting(15)),
            (std::vector<std::uint8_t>{0xe5, 0x45, 0xbe, 0x49, 0x61, 0xca, 0x29, 0xa1}));
  // The reference implementation's first 128-bit vector: SipHash-2-4-128 of the empty message.
  Reference sip24_wide{2, 4, true};
  EXPECT_EQ(sip24_wide.hash(kKey, {}),
            (std::vector<std::uint8_t>{0xa3, 0x81, 0x7f, 0x04, 0xba, 0x25, 0xa8, 0xe6, 0x6d, 0xf6,
                                       0x72, 0x14, 0xc7, 0x55, 0x02, 0x93}));
}

TEST(SipHash128, StreamingMatchesReferenceForEverySplit) {
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  // The published 2-4 vector through the streaming state as well.
  SipHash128<2, 4> sip24(k0, k1);
  EXPECT_EQ(bytes_of(sip24.finish()), (Reference{2, 4, true}.hash(kKey, {})));

  Reference sip13{1, 3, true};
  // The fixed seed repeats the same splits on every run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  // Covers every tail length from 0 to 7, with up to ten whole words before it.
  for (std::size_t length = 0; length <= 80; ++length) {
    const auto message = counting(length);
    const auto expected = sip13.hash(kKey, message);
    for (int trial = 0; trial < 8; ++trial) {
      SipHash13 state(k0, k1);
      std::size_t pos = 0;
      while (pos < length) {
        // Mix every write the hashing uses: single bytes, 4- and 8-byte words, byte runs.
        const std::size_t left = length - pos;
        switch (rng() % 4) {
          case 0:
            state.write_u8(message[pos]);
            pos += 1;
            break;
          case 1:
            // With too few bytes left nothing is written and the loop draws again; the single-byte
            // case can always advance.
            if (left >= 4) {
              std::uint32_t w;
              std::memcpy(&w, &message[pos], 4);
              state.write_u32(w);
              pos += 4;
            }
            break;
          case 2:
            if (left >= 8) {
              std::uint64_t w;
              std::memcpy(&w, &message[pos], 8);
              state.write_u64(w);
              pos += 8;
            }
            break;
          default: {
            // n can be 0, so empty writes are mixed in too, and up to 19, enough to span whole
            // words from any starting position.
            const std::size_t n = std::min<std::size_t>(left, rng() % 20);
            state.write_bytes(message.data() + pos, n);
            pos += n;
          }
        }
      }
      ASSERT_EQ(bytes_of(state.finish()), expected) << "length " << length;
    }
  }
}

TEST(RowHasher, KeysComeFromTheOsAndDifferPerRun) {
  auto a = RowHasher::make();
  auto b = RowHasher::make();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_NE(*a, *b);
  // CellHasher is keyed with k0 then k1.
  const RowHasher fixed{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  CellHasher h = fixed.start();
  // 33 bytes make four whole words and a tail of one byte.
  const auto message = counting(33);
  h.write_bytes(message.data(), message.size());
  EXPECT_EQ(bytes_of(h.finish()), (Reference{1, 3, true}.hash(kKey, message)));
}

}  // namespace
}  // namespace telva_arrow::hashing
