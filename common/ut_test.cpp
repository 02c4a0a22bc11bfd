/*
 * Checks the byte routines on small arrays whose whole contents are compared, so a write outside
 * the intended range shows as well as a wrong value. The integer helpers are checked at sign and
 * width limits, and the AVX2 answer against the compiler's builtin.
 */
#include "common/ut.h"
#include "common/ut_cpu.h"

#include <gtest/gtest.h>

#include <array>

TEST(ByteRoutines, FillSetsExactlyCountBytes) {
  std::array<std::uint8_t, 6> b{1, 1, 1, 1, 1, 1};
  ut_fill(b.data() + 1, 4, 0x20);
  EXPECT_EQ(b, (std::array<std::uint8_t, 6>{1, 0x20, 0x20, 0x20, 0x20, 1}));
  ut_fill(b.data(), 0, 9);  // a zero count touches nothing
  // Without the count check, -3 would become a huge size_t in memset.
  ut_fill(b.data(), -3, 9);
  EXPECT_EQ(b[0], 1);
}

TEST(ByteRoutines, MoveHandlesOverlapInBothDirections) {
  std::array<std::uint8_t, 6> up{1, 2, 3, 4, 5, 6};
  // A plain ascending byte copy would read bytes it had already overwritten and end in 1, 2, 1, 2,
  // 1, 2.
  ut_move(4, up.data(), up.data() + 2);  // towards higher offsets
  EXPECT_EQ(up, (std::array<std::uint8_t, 6>{1, 2, 1, 2, 3, 4}));
  std::array<std::uint8_t, 6> down{1, 2, 3, 4, 5, 6};
  ut_move(4, down.data() + 2, down.data());  // towards lower offsets
  EXPECT_EQ(down, (std::array<std::uint8_t, 6>{3, 4, 5, 6, 5, 6}));
}

TEST(ByteRoutines, CopyCopiesDistinctAreas) {
  const std::array<std::uint8_t, 3> s{7, 8, 9};
  std::array<std::uint8_t, 3> d{};
  ut_copy(3, s.data(), d.data());
  EXPECT_EQ(d, s);
}

TEST(ByteRoutines, Mul32GivesFullProductOfBlockPositions) {
  EXPECT_EQ(ut_mul32(249, 2048), 509952);  // past 16 bits
  EXPECT_EQ(ut_mul32(-1, 2048), -2048);
  EXPECT_EQ(ut_mul32(32767, 32767), 1073676289);
}

TEST(LittleEndian, WordsRoundTripSignedAndUnsigned) {
  std::uint8_t b[2];
  put_le16(b, -1);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0xFF);
  EXPECT_EQ(get_le16(b), -1);
  // 2039 is 0x07F7, so the low byte F7 comes first.
  put_le16(b, 2039);
  EXPECT_EQ(b[0], 0xF7);
  EXPECT_EQ(b[1], 0x07);
  EXPECT_EQ(get_le16(b), 2039);
  // The bytes make 0xFFEA: 65514 unsigned, but -22 if read with get_le16.
  const std::uint8_t s[2] = {0xEA, 0xFF};
  EXPECT_EQ(get_le16u(s), 65514);
}

#if defined(__x86_64__) || defined(__i386__)
// The C library's record of the processor, which the wide loops go by, must
// say what the processor itself says.
TEST(Processor, Avx2AnswerMatchesTheProcessorsOwn) {
  __builtin_cpu_init();
  EXPECT_EQ(ut_avx2_usable(), __builtin_cpu_supports("avx2") != 0);
}
#endif
