// Packing and unpacking of records: the exact packed bytes, the cut of long
// stretches, the limit of 255 runs, refusal of malformed forms and a
// randomized round trip.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/ut.h"
#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes pack(const Bytes& rec) {
  Bytes out(rec.size() + 1, 0xEE);
  auto len = static_cast<std::int16_t>(rec.size());
  EXPECT_EQ(pf_pack(rec.data(), out.data(), &len), kPfOk);
  EXPECT_GE(len, 1);
  EXPECT_LE(len, static_cast<std::int16_t>(rec.size() + 1));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Unpacks into a kMaxRecord room; returns the record, or fails the test.
Bytes unpack(const Bytes& packed) {
  Bytes out(kMaxRecord, 0xEE);
  auto len = static_cast<std::int16_t>(packed.size());
  EXPECT_EQ(pf_unpack(packed.data(), out.data(), &len, kMaxRecord), kPfOk);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// One run descriptor as it lies in a packed form.
Bytes run(std::uint8_t value, std::uint8_t length, std::int16_t position) {
  Bytes d{value, length, 0, 0};
  put_le16(d.data() + 2, position);
  return d;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes repeat(std::uint8_t v, std::size_t n) { return Bytes(n, v); }

struct PackCase {
  const char* rule;
  Bytes record;
  Bytes packed;
};

TEST(PfPack, PacksToTheExactBytesAndBack) {
  const std::vector<PackCase> cases = {
      {"no run: count 0 and the literals", bytes("abc"), {0x00, 0x61, 0x62, 0x63}},
      {"six spaces inside become one run at position 2", bytes("ab      c"),
       {0x01, 0x20, 0x06, 0x02, 0x00, 0x61, 0x62, 0x63}},
      {"five equal bytes are a run", repeat(0x41, 5), {0x01, 0x41, 0x05, 0x00, 0x00}},
      {"the empty record packs to the run count alone", {}, {0x00}},
      {"one byte stays literal", {0x7F}, {0x00, 0x7F}},
      {"four equal bytes stay literal", repeat(0x41, 4), {0x00, 0x41, 0x41, 0x41, 0x41}},
      {"a run at position 0 followed by literals", cat({repeat(0x30, 6), bytes("xy")}),
       cat({{0x01}, run(0x30, 6, 0), bytes("xy")})},
      {"a run ending the record leaves no literal tail", cat({bytes("xy"), repeat(0x30, 7)}),
       cat({{0x01}, run(0x30, 7, 2), bytes("xy")})},
      {"two runs in order of position, literals between them kept in order",
       cat({bytes("a"), repeat(1, 5), bytes("bc"), repeat(2, 9), bytes("d")}),
       cat({{0x02}, run(1, 5, 1), run(2, 9, 8), bytes("abcd")})},
      {"one stretch of 255 bytes is one run", repeat(0x55, 255), cat({{0x01}, run(0x55, 255, 0)})},
      {"256 equal bytes: a run of 255 and one literal byte", repeat(0x55, 256),
       cat({{0x01}, run(0x55, 255, 0), {0x55}})},
      {"260 equal bytes: runs of 255 and 5", repeat(0x55, 260),
       cat({{0x02}, run(0x55, 255, 0), run(0x55, 5, 255)})},
      {"259 equal bytes: the cut-off four stay literal", repeat(0x55, 259),
       cat({{0x01}, run(0x55, 255, 0), repeat(0x55, 4)})},
      {"510 equal bytes: two runs of 255 at 0 and 255", repeat(0x55, 510),
       cat({{0x02}, run(0x55, 255, 0), run(0x55, 255, 255)})},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(pack(c.record), c.packed);
    EXPECT_EQ(unpack(c.packed), c.record);
  }
}

TEST(PfPack, WritesNoMoreThanLengthPlusOne) {
  // The packer's destination is exactly L + 1 bytes; a guard after it stays.
  const Bytes rec = bytes("no runs here at all, 0123456789");
  Bytes out(rec.size() + 1 + 16, 0xEE);
  auto len = static_cast<std::int16_t>(rec.size());
  pf_pack(rec.data(), out.data(), &len);
  EXPECT_EQ(len, static_cast<std::int16_t>(rec.size() + 1));
  for (std::size_t i = rec.size() + 1; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << i;
}

TEST(PfPack, StretchesBeyondThe255thRunStayLiteral) {
  // 300 stretches of 6 equal bytes, alternating values: 1800 bytes.
  Bytes rec;
  for (int s = 0; s < 300; ++s) rec.insert(rec.end(), 6, static_cast<std::uint8_t>(s % 2 ? 'x' : 'y'));
  const Bytes packed = pack(rec);
  EXPECT_EQ(packed[0], 255);
  // 255 runs of 6; the last 45 stretches (270 bytes) are literal.
  EXPECT_EQ(packed.size(), 1u + 4u * 255u + 270u);
  // The last descriptor is the 255th stretch, at 254 * 6.
  EXPECT_EQ(Bytes(packed.begin() + 1 + 4 * 254, packed.begin() + 1 + 4 * 255), run('y', 6, 254 * 6));
  EXPECT_EQ(Bytes(packed.begin() + 1 + 4 * 255, packed.end()), Bytes(rec.begin() + 255 * 6, rec.end()));
  EXPECT_EQ(unpack(packed), rec);
}

// ---- Malformed packed forms ----

struct BadCase {
  const char* rule;
  Bytes packed;
  std::int16_t len;   // packed length handed in
  std::int16_t room;  // room of the destination
};

TEST(PfUnpack, RefusesMalformedFormsWithoutWritingPastTheRoom) {
  const std::vector<BadCase> cases = {
      {"packed length 0", {0x00}, 0, 100},
      {"packed length negative", {0x00}, -3, 100},
      {"one run announced, descriptor cut short", cat({{0x01}, {0x41, 0x05, 0x00}}), 4, 100},
      {"255 runs announced in a short form", {0xFF, 1, 2, 3, 4, 5}, 6, 100},
      {"second run behind the end of the first", cat({{0x02}, run(1, 10, 0), run(2, 5, 5)}), 9, 100},
      {"run position negative", cat({{0x01}, run(1, 5, -1)}), 5, 100},
      {"run ends past the room", cat({{0x01}, run(1, 10, 95)}), 5, 100},
      {"run far past the room", cat({{0x01}, run(1, 255, 32000)}), 5, 2042},
      {"a run past the room before one within it", cat({{0x02}, run(1, 200, 0), run(2, 5, 200)}), 9, 100},
      {"literal tail runs past the room", cat({{0x00}, repeat(7, 11)}), 12, 10},
      {"tail after a run runs past the room", cat({{0x01}, run(1, 8, 0), repeat(7, 3)}), 8, 10},
      {"literal bytes before a run missing", cat({{0x01}, run(1, 5, 4), bytes("ab")}), 7, 100},
      {"literal bytes before the second run missing",
       cat({{0x02}, run(1, 5, 0), run(2, 5, 8), bytes("ab")}), 11, 100},
      {"room negative", {0x00, 0x41}, 2, -1},
  };
  constexpr std::size_t kGuard = 64;
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.rule);
    // The source is exactly the handed-in length (at least the bytes built),
    // so a read past it is caught by the sanitizer.
    Bytes src = c.packed;
    const std::size_t room = c.room > 0 ? static_cast<std::size_t>(c.room) : 0;
    Bytes dst(room + kGuard, 0xEE);
    std::int16_t len = c.len;
    EXPECT_EQ(pf_unpack(src.data(), dst.data(), &len, c.room), kPfBadPacked);
    EXPECT_EQ(len, c.len);
    for (std::size_t i = 0; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << "byte " << i << " written";
  }
}

TEST(PfUnpack, AcceptsFormsTheFormAllowsButThePackerNeverMakes) {
  struct Case {
    const char* rule;
    Bytes packed;
    Bytes record;
  };
  const std::vector<Case> cases = {
      {"a run of length 0 moves nothing", cat({{0x01}, run(9, 0, 2), bytes("abcd")}), bytes("abcd")},
      {"a run of length 1", cat({{0x01}, run('z', 1, 1), bytes("ab")}), bytes("azb")},
      {"two adjacent runs", cat({{0x02}, run('a', 5, 0), run('b', 5, 5)}), cat({repeat('a', 5), repeat('b', 5)})},
      {"output exactly fills the room", cat({{0x01}, run('q', 255, 0), repeat('r', 45)}),
       cat({repeat('q', 255), repeat('r', 45)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    const auto room = static_cast<std::int16_t>(c.record.size());
    Bytes dst(c.record.size() + 8, 0xEE);
    auto len = static_cast<std::int16_t>(c.packed.size());
    ASSERT_EQ(pf_unpack(c.packed.data(), dst.data(), &len, room), kPfOk);
    EXPECT_EQ(Bytes(dst.begin(), dst.begin() + len), c.record);
    for (std::size_t i = c.record.size(); i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << i;
  }
}

TEST(PfUnpack, ALengthEndingAfterTheLastRunCopiesNoTail) {
  // The form carries a byte beyond the handed-in length: it must not appear.
  const Bytes packed = cat({{0x01}, run('k', 6, 1), bytes("aZ")});
  Bytes dst(16, 0xEE);
  std::int16_t len = 6;  // ends after the literal 'a'
  ASSERT_EQ(pf_unpack(packed.data(), dst.data(), &len, 16), kPfOk);
  EXPECT_EQ(len, 7);
  EXPECT_EQ(Bytes(dst.begin(), dst.begin() + 7), cat({bytes("a"), repeat('k', 6)}));
  EXPECT_EQ(dst[7], 0xEE);
}

TEST(PfUnpack, WritesEveryPieceLengthExactly) {
  // One run after a literal gap and before a literal tail, for gaps and run
  // lengths across the steps a piece is copied or filled in (1 to 3, 4, 8
  // and 16 bytes, and past the longest piece done inline). The form and the
  // destination are exactly as long as they must be, with guards after the
  // destination, so a byte read or written past either shows.
  constexpr std::size_t kGuard = 32;
  std::vector<std::size_t> gaps;
  for (std::size_t g = 0; g <= 140; ++g) gaps.push_back(g);
  gaps.push_back(200);
  gaps.push_back(500);
  for (const std::size_t gap : gaps) {
    for (const std::size_t length : {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 127, 128, 129, 130, 255}) {
      for (const std::size_t tail : {0, 1, 3, 17}) {
        Bytes literals;
        for (std::size_t k = 0; k < gap + tail; ++k) literals.push_back(static_cast<std::uint8_t>(k * 7 + 1));
        const Bytes packed = cat({{0x01}, run(0xA5, static_cast<std::uint8_t>(length), static_cast<std::int16_t>(gap)), literals});
        Bytes want(literals.begin(), literals.begin() + static_cast<std::ptrdiff_t>(gap));
        want.insert(want.end(), length, 0xA5);
        want.insert(want.end(), literals.begin() + static_cast<std::ptrdiff_t>(gap), literals.end());

        Bytes dst(want.size() + kGuard, 0xEE);
        auto len = static_cast<std::int16_t>(packed.size());
        ASSERT_EQ(pf_unpack(packed.data(), dst.data(), &len, static_cast<std::int16_t>(want.size())), kPfOk)
            << gap << " " << length << " " << tail;
        ASSERT_EQ(Bytes(dst.begin(), dst.begin() + len), want) << gap << " " << length << " " << tail;
        for (std::size_t i = want.size(); i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xEE) << "byte " << i << " written";
      }
    }
  }
}

// ---- Round trip over random records ----

// A record of random length up to kMaxRecord, mixing random bytes and
// stretches of random lengths. A `dense` record is long and made of short
// stretches of changing values only, so it mostly has more than 255
// stretches of 5 or more.
Bytes random_record(std::mt19937& rng, bool dense) {
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int n = dense ? pick(1700, kMaxRecord) : pick(0, kMaxRecord);
  Bytes rec;
  rec.reserve(static_cast<std::size_t>(n));
  std::uint8_t value = 0;
  while (static_cast<int>(rec.size()) < n) {
    const int room = n - static_cast<int>(rec.size());
    if (dense) {
      value = static_cast<std::uint8_t>(value + pick(1, 255));
      rec.insert(rec.end(), static_cast<std::size_t>(std::min(pick(4, 8), room)), value);
      continue;
    }
    switch (pick(0, 3)) {
      case 0:  // a long stretch, often cut at 255
        rec.insert(rec.end(), static_cast<std::size_t>(std::min(pick(1, 600), room)),
                   static_cast<std::uint8_t>(pick(0, 2)));
        break;
      case 1:  // random bytes
        for (int i = std::min(pick(1, 40), room); i > 0; --i) rec.push_back(static_cast<std::uint8_t>(pick(0, 255)));
        break;
      default:  // a short stretch around the run threshold, few values so neighbours merge
        rec.insert(rec.end(), static_cast<std::size_t>(std::min(pick(1, 12), room)),
                   static_cast<std::uint8_t>(pick(0, 2)));
        break;
    }
  }
  return rec;
}

// Sum of the run lengths of a packed form.
std::size_t covered(const Bytes& packed) {
  std::size_t sum = 0;
  for (int r = 0; r < packed[0]; ++r) sum += packed[static_cast<std::size_t>(2 + 4 * r)];
  return sum;
}

TEST(PfPack, RandomRecordsRoundTripExactly) {
  std::mt19937 rng(20240611);
  int over255 = 0;
  for (int iter = 0; iter < 3000; ++iter) {
    const Bytes rec = random_record(rng, iter % 4 == 0);
    const Bytes packed = pack(rec);
    const std::size_t n_runs = packed[0];
    ASSERT_EQ(packed.size(), 1 + 4 * n_runs + (rec.size() - covered(packed))) << "iteration " << iter;
    ASSERT_LE(packed.size(), rec.size() + 1);
    // Runs are ascending, disjoint, inside the record, 5..255 long, and
    // really cover equal bytes.
    std::size_t end = 0;
    for (std::size_t r = 0; r < n_runs; ++r) {
      const std::uint8_t* d = packed.data() + 1 + 4 * r;
      const auto pos = static_cast<std::size_t>(get_le16u(d + 2));
      ASSERT_GE(pos, end);
      ASSERT_GE(d[1], kMinRun);
      ASSERT_LE(pos + d[1], rec.size());
      for (std::size_t k = pos; k < pos + d[1]; ++k) ASSERT_EQ(rec[k], d[0]);
      end = pos + d[1];
    }
    if (n_runs == 255) ++over255;
    ASSERT_EQ(unpack(packed), rec) << "iteration " << iter << ", length " << rec.size();
  }
  EXPECT_GT(over255, 50);  // the property was exercised past the run limit
}

// The packed form written out the plain way: every stretch of equal bytes
// (cut at kMaxRun from its start) taken in turn, the first kMaxRun of at
// least kMinRun bytes described as runs, every other byte literal.
Bytes plain_pack(const Bytes& rec) {
  Bytes descriptors;
  Bytes literals;
  std::size_t runs = 0;
  for (std::size_t i = 0; i < rec.size();) {
    std::size_t j = i + 1;
    while (j < rec.size() && j - i < kMaxRun && rec[j] == rec[i]) ++j;
    if (j - i >= kMinRun && runs < kMaxRun) {
      const Bytes d = run(rec[i], static_cast<std::uint8_t>(j - i), static_cast<std::int16_t>(i));
      descriptors.insert(descriptors.end(), d.begin(), d.end());
      ++runs;
    } else {
      literals.insert(literals.end(), rec.begin() + static_cast<std::ptrdiff_t>(i),
                      rec.begin() + static_cast<std::ptrdiff_t>(j));
    }
    i = j;
  }
  return cat({{static_cast<std::uint8_t>(runs)}, descriptors, literals});
}

// Records of pieces of equal bytes 1 to 9 long (and now and then a long
// one), so that stretches of four, five and six bytes begin at every offset
// of a word, and records of long literal stretches (pieces of 1 to 4) with a
// run now and then, wherever a step over many bytes at once ends: the packer
// finds exactly the stretches the plain way finds.
TEST(PfPack, FindsTheStretchesThePlainWayFinds) {
  std::mt19937 rng(0x51ab);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int runs_past_limit = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    Bytes rec;
    const bool many = iter % 4 == 0;  // mostly pieces of 5 and 6: more than kMaxRun runs
    const int len = many ? kMaxRecord : pick(0, kMaxRecord);
    std::uint8_t v = 0;
    while (static_cast<int>(rec.size()) < len) {
      v = static_cast<std::uint8_t>(v + pick(1, 3));  // a new value: pieces stay apart
      const bool sparse = iter % 4 == 1;  // mostly literals, a run now and then
      const int n = many     ? pick(4, 6)
                    : sparse ? (pick(0, 30) == 0 ? pick(5, 7) : pick(1, 4))
                    : pick(0, 40) == 0 ? pick(200, 600)
                                       : pick(1, 9);
      for (int k = 0; k < n && static_cast<int>(rec.size()) < len; ++k) rec.push_back(v);
    }
    const Bytes want = plain_pack(rec);
    ASSERT_EQ(pack(rec), want) << "iteration " << iter << ", length " << rec.size();
    if (want[0] == kMaxRun) ++runs_past_limit;
  }
  EXPECT_GT(runs_past_limit, 100);  // records with more long stretches than runs
}


// Bytes that never equal a neighbour, and never 0: a background of literals.
Bytes literal_background(std::size_t n) {
  Bytes rec(n);
  for (std::size_t i = 0; i < n; ++i) rec[i] = static_cast<std::uint8_t>(1 + i % 7);
  return rec;
}

// Records where a step over many bytes at once meets an edge: every length
// up to a few words and near the longest record, of one value throughout;
// single stretches of lengths around the run threshold, a 64-bit word and
// the cut at kMaxRun, at every offset across the first words and ending
// 0 to 5 bytes before the record's end; two stretches apart by 0 to 5
// literals; and the longest records of one value and of pieces just under
// and over the threshold. The packer finds exactly what the plain way finds.
TEST(PfPack, FindsThePlainStretchesAtEveryEdge) {
  std::vector<Bytes> records;
  for (std::size_t n = 0; n <= 200; ++n) records.push_back(repeat(0x20, n));
  for (std::size_t n = kMaxRecord - 70; n <= static_cast<std::size_t>(kMaxRecord); ++n) records.push_back(repeat(0, n));
  for (const std::size_t run_len : {4, 5, 6, 7, 15, 16, 17, 63, 64, 65, 66, 128, 254, 255, 256, 259, 260, 261, 510, 511}) {
    for (std::size_t at = 0; at <= 140; ++at) {
      for (std::size_t after = 0; after <= 5; ++after) {
        Bytes rec = literal_background(at + run_len + after);
        for (std::size_t k = at; k < at + run_len; ++k) rec[k] = 0;
        records.push_back(rec);
      }
    }
  }
  for (std::size_t gap = 0; gap <= 5; ++gap) {
    for (std::size_t at = 0; at <= 70; ++at) {
      Bytes rec = literal_background(at + 5 + gap + 6 + 3);
      for (std::size_t k = at; k < at + 5; ++k) rec[k] = 0;
      for (std::size_t k = at + 5 + gap; k < at + 5 + gap + 6; ++k) rec[k] = 0xFF;
      records.push_back(rec);
    }
  }
  for (const std::size_t piece : {4, 5, 6}) {
    Bytes rec;
    for (std::uint8_t v = 0; rec.size() < static_cast<std::size_t>(kMaxRecord); ++v) {
      for (std::size_t k = 0; k < piece && rec.size() < static_cast<std::size_t>(kMaxRecord); ++k) rec.push_back(v);
    }
    records.push_back(rec);
  }
  for (const Bytes& rec : records) {
    const Bytes want = plain_pack(rec);
    ASSERT_EQ(pack(rec), want) << "length " << rec.size();
    ASSERT_EQ(unpack(want), rec) << "length " << rec.size();
  }
}

}  // namespace
