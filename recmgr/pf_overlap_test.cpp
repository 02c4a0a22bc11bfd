// Records that overlap a neighbour in their data block (a length word, count
// byte or slot damaged on disk) are neither rewritten nor deleted: either
// would move or overwrite the bytes of the neighbour. A record that two index
// entries name is not deleted: that would take it from the other key too.
// The refusal is kPfDamaged and leaves the blocks as they were; records that
// only look as if they overlapped when sized by the wrong unpacked layout are
// written. A record is not added where a damaged neighbour already claims
// the bytes past the fill, nor into a slot a damaged index entry names.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::Block;
using testkit::Bytes;

using testkit::literal;

// Offsets in the data block (block 1) as testkit::data_block lays the records
// out: one after another from offset 3, slot s at size - 2 - 2s.
constexpr int kA = 3;                // packed record "AAAAAA" (slot 1): 10 literal bytes, stored in 13
constexpr int kB = kA + 13;          // packed record "BBBBBB" (slot 2)
constexpr int kC = kB + 23;          // packed record "CCCCCC" (slot 3), the last: 8 bytes, stored in 11
constexpr int kSlot3 = testkit::kBlock - 2 - 2 * 3;

constexpr int kEntry3Slot = 9 + 2 * 10 + 8;  // slot word of the index entry of CCCCCC

struct Case {
  const char* what;
  Bytes first;                                // stored form of slot 1 (kA); slot 2 and 3 are packed
  std::function<void(Block&)> damage;         // to the data block
  const char* key;                            // the record written and deleted
  std::int16_t write;                         // result of pf_write (growing the record) and pf_delete
  std::int16_t del;
  std::function<void(Block&)> damage_index = [](Block&) {};
};

class Overlap : public ::testing::Test {
 protected:
  void SetUp() override {
    bc_set_allocator(nullptr, nullptr);
    bc_reset_pool();
    pf_init();
  }
  void TearDown() override {
    if (h_ >= 0) pf_close(&h_, 'Y');
    bc_reset_pool();
  }
  // Opens a file whose block 1 holds slots 1 to 3 under AAAAAA, BBBBBB, CCCCCC.
  void open(const Case& c) {
    Block data = testkit::data_block({c.first, testkit::stored_packed(literal(20, 1)),
                                      testkit::stored_packed(literal(8, 2))});
    c.damage(data);
    Block index = testkit::index_block(
        {{testkit::key("AAAAAA"), 1, 1}, {testkit::key("BBBBBB"), 1, 2}, {testkit::key("CCCCCC"), 1, 3}}, -1, -1, 2);
    c.damage_index(index);
    path_ = testkit::temp_path("overlap.pnl");
    testkit::write_file(path_, {index, data});
    ASSERT_EQ(pf_open(path_.c_str(), 'N', 'U', &h_, -1), kPfOk) << c.what;
  }
  Bytes block_bytes(std::int16_t block) const {
    const std::int16_t b = bc_lookup(h_, block);
    if (b < 0) return {};
    const BlockView v = block_view(b);
    return Bytes(v.p, v.p + v.size);
  }
  std::int16_t h_ = -1;
  std::string path_;
};

TEST_F(Overlap, RecordsSharedWithANeighbourOrAnotherKeyAreNotChangedInWaysThatHarmIt) {
  const Bytes packed_a = testkit::stored_packed(literal(10, 3));
  const std::vector<Case> cases = {
      {"sound block: every record stands alone", packed_a, [](Block&) {}, "AAAAAA", kPfOk, kPfOk},
      {"length word one byte too long: A runs into B", packed_a, [](Block& b) { ++b[kA]; }, "AAAAAA",
       kPfDamaged, kPfDamaged},
      {"B lies inside the record of A that runs into it", packed_a, [](Block& b) { ++b[kA]; }, "BBBBBB",
       kPfDamaged, kPfDamaged},
      {"slot 3 points into the middle of A", packed_a, [](Block& b) { put_le16(&b[kSlot3], kA + 5); },
       "AAAAAA", kPfDamaged, kPfDamaged},
      {"the record of slot 3 starts inside A", packed_a, [](Block& b) { put_le16(&b[kSlot3], kA + 5); },
       "CCCCCC", kPfDamaged, kPfDamaged},
      {"slots 1 and 3 name the same record", packed_a, [](Block& b) { put_le16(&b[kSlot3], kA); }, "AAAAAA",
       kPfDamaged, kPfDamaged},
      // A table record of 1 entry of width 5 (11 bytes stored): one entry
      // more reaches 7 bytes into B.
      {"table count one too high: the table runs into B",
       testkit::stored_table(5, {{1, {1, 2, 3, 4, 5}}}), [](Block& b) { ++b[kA + 2]; }, "BBBBBB", kPfDamaged,
       kPfDamaged},
      // A plain record of 3 bytes (7 stored) read as a table (count 3, width
      // 0) would take 10 bytes: that is no overlap, since it is not certain.
      {"plain record that only a table reading would stretch", testkit::stored_plain({9, 8, 7}), [](Block&) {},
       "BBBBBB", kPfOk, kPfOk},
      // Rewriting in place changes the record both keys read, and takes
      // nothing from either; removing it would leave CCCCCC on a free slot.
      {"the keys AAAAAA and CCCCCC both name slot 1", packed_a, [](Block&) {}, "AAAAAA", kPfOk, kPfDamaged,
       [](Block& ix) { put_le16(&ix[kEntry3Slot], 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      open(c);
      const Bytes before = block_bytes(1);
      const Bytes rec = literal(30, 9);  // grows the record, in place
      EXPECT_EQ(pf_write(h_, rec.data(), static_cast<std::int16_t>(rec.size()), testkit::key(c.key).data()),
                c.write);
      if (c.write != kPfOk) {
        EXPECT_TRUE(block_bytes(1) == before) << "block 1 was changed";
      }
      pf_close(&h_, 'Y');
    }
    {
      open(c);
      const Bytes before = block_bytes(1);
      const Bytes index_before = block_bytes(0);
      EXPECT_EQ(pf_delete(h_, testkit::key(c.key).data()), c.del);
      if (c.del != kPfOk) {
        EXPECT_TRUE(block_bytes(1) == before) << "block 1 was changed";
        EXPECT_TRUE(block_bytes(0) == index_before) << "the index was changed";
      }
      pf_close(&h_, 'Y');
    }
  }
}

TEST_F(Overlap, NoRecordIsAddedWhereADamagedNeighbourClaimsTheBytesPastTheFill) {
  const Bytes packed_a = testkit::stored_packed(literal(10, 3));
  const std::vector<Case> cases = {
      {"sound block", packed_a, [](Block&) {}, "", kPfOk, kPfOk},
      {"the last record's length word runs past the fill", packed_a, [](Block& b) { b[kC] = 40; }, "", kPfDamaged,
       kPfDamaged},
      {"slot 3 points at the fill", packed_a, [](Block& b) { put_le16(&b[kSlot3], kC + 11); }, "", kPfDamaged,
       kPfDamaged},
      // The new record would take slot 4, which the damaged entry of CCCCCC
      // names already: the two keys would share it.
      {"an index entry names slot 4, past the slot table", packed_a, [](Block&) {}, "", kPfDamaged, kPfDamaged,
       [](Block& ix) { put_le16(&ix[kEntry3Slot], 4); }},
  };
  const Bytes rec = literal(12, 5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open(c);
    const Bytes before = block_bytes(1);
    EXPECT_EQ(pf_insert(h_, rec.data(), static_cast<std::int16_t>(rec.size()), testkit::key("DDDDDD").data()),
              c.write);
    if (c.write != kPfOk) {
      EXPECT_TRUE(block_bytes(1) == before) << "block 1 was changed";
    }
    pf_close(&h_, 'Y');
  }
}

// The free slot an entry names lies in a data block that opening read and
// then let go (data blocks share one buffer): it is still known to be free, so
// the record an add would put there is refused rather than named twice.
TEST_F(Overlap, NoRecordIsAddedToAFreeSlotADamagedEntryNames) {
  const Bytes a = testkit::stored_packed(literal(10, 3));
  const Bytes c = testkit::stored_packed(literal(8, 2));
  Block data = testkit::data_block({a, c});
  put_le16(&data[kSlot3], kA + static_cast<int>(a.size()));  // c keeps its bytes, moves to slot 3
  put_le16(&data[testkit::kBlock - 2 - 2 * 2], kFreeSlot);
  put_le16(&data[testkit::kBlock - 2], 3);
  const Block index = testkit::index_block(
      {{testkit::key("AAAAAA"), 1, 1}, {testkit::key("CCCCCC"), 1, 3}, {testkit::key("ZZZZZZ"), 1, 2}}, -1, -1, 3);
  path_ = testkit::temp_path("free-slot.pnl");
  testkit::write_file(path_, {index, data, testkit::data_block({})});
  ASSERT_EQ(pf_open(path_.c_str(), 'N', 'U', &h_, -1), kPfOk);
  ASSERT_LT(bc_lookup(h_, 1), 0) << "block 1 should have left the pool";
  const Bytes rec = literal(12, 5);
  EXPECT_EQ(pf_insert(h_, rec.data(), static_cast<std::int16_t>(rec.size()), testkit::key("DDDDDD").data()),
            kPfDamaged);
  EXPECT_TRUE(block_bytes(1) == Bytes(data.begin(), data.end())) << "block 1 was changed";
}

// The overlap check as it was first written, one slot at a time with every
// test in the loop: the reference the check in pf_format.h must agree with.
bool record_alone_reference(const BlockView& v, std::int16_t slot, std::int16_t r, std::int32_t stored) {
  const std::int16_t sc = v.slot_count();
  for (std::int16_t s = 1; s <= sc; ++s) {
    const std::int16_t o = v.slot(s);
    if (o >= r) {
      if (o < r + stored && s != slot && o != kFreeSlot) return false;
      continue;
    }
    if (s == slot || o < kFirstRecord || !v.ok(o, 2)) continue;
    const std::int16_t len = v.word(o);
    std::int32_t least = 2;
    if (len > 0) {
      least += len;
    } else if (len == 0 && v.ok(o, 4)) {
      const std::int32_t table = (std::int32_t{v.p[o + 3]} + 2) * v.p[o + 2];
      const std::int16_t plain = v.word(static_cast<std::int16_t>(o + 2));
      least += 2 + (plain >= 0 && plain < table ? plain : table);
    }
    if (o + least > r) return false;
  }
  return true;
}

// Data blocks laid out soundly (packed, plain and table records back to back,
// slots in any order, some free) and then damaged in a few places (a length
// word, a count or width byte, a slot, the slot count), asked about every
// slot's record and about records an add would place at the fill or
// anywhere: the check gives the reference's answer every time.
TEST_F(Overlap, TheCheckAgreesWithTheReferenceOnCraftedBlocks) {
  std::mt19937 rng(0x0a11);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Block b{};
  const BlockView v{b.data(), testkit::kBlock};
  const auto size = static_cast<int>(testkit::kBlock);
  int together = 0;
  int apart = 0;
  for (int round = 0; round < 4000; ++round) {
    b.fill(' ');
    b[kOffType] = kDataType;
    const int records = uniform(0, 60);
    std::vector<int> starts;
    int fill = kFirstRecord;
    for (int i = 0; i < records; ++i) {
      const int kind = uniform(0, 2);
      int n = 0;
      if (kind == 0) {  // packed
        n = uniform(1, 40);
        put_le16(&b[static_cast<std::size_t>(fill)], static_cast<std::int16_t>(n));
      } else if (kind == 1) {  // plain
        const int m = uniform(0, 30);
        put_le16(&b[static_cast<std::size_t>(fill)], 0);
        put_le16(&b[static_cast<std::size_t>(fill + 2)], static_cast<std::int16_t>(m));
        n = m + 2;
      } else {  // table
        const int count = uniform(0, 4);
        const int width = uniform(0, 6);
        put_le16(&b[static_cast<std::size_t>(fill)], 0);
        b[static_cast<std::size_t>(fill + 2)] = static_cast<std::uint8_t>(count);
        b[static_cast<std::size_t>(fill + 3)] = static_cast<std::uint8_t>(width);
        n = (width + 2) * count + 2;
      }
      if (fill + 2 + n > size - 2 - 2 * (records + 4)) break;
      starts.push_back(fill);
      fill += 2 + n;
    }
    std::shuffle(starts.begin(), starts.end(), rng);
    const int free_slots = uniform(0, 3);
    for (int f = 0; f < free_slots; ++f) {
      starts.insert(starts.begin() + uniform(0, static_cast<int>(starts.size())), kFreeSlot);
    }
    const auto sc = static_cast<std::int16_t>(starts.size());
    put_le16(&b[static_cast<std::size_t>(slot_count_offset(testkit::kBlock))], sc);
    for (std::int16_t s = 1; s <= sc; ++s) {
      put_le16(&b[static_cast<std::size_t>(slot_offset(testkit::kBlock, s))],
               static_cast<std::int16_t>(starts[static_cast<std::size_t>(s - 1)]));
    }
    put_le16(&b[kOffFill], static_cast<std::int16_t>(fill));
    const int damages = uniform(0, 3);
    for (int d = 0; d < damages && !starts.empty(); ++d) {
      const int s = uniform(1, sc);
      const int o = starts[static_cast<std::size_t>(s - 1)] == kFreeSlot ? kFirstRecord
                                                                           : starts[static_cast<std::size_t>(s - 1)];
      switch (uniform(0, 5)) {
        case 0:  // length word
          put_le16(&b[static_cast<std::size_t>(o)],
                   static_cast<std::int16_t>(std::vector<int>{uniform(-3, 3), uniform(1, 120), -32768, 32767,
                                                             uniform(-2000, 2000)}[static_cast<std::size_t>(uniform(0, 4))]));
          break;
        case 1:  // count or width byte, or the plain count word
          b[static_cast<std::size_t>(o + uniform(2, 3))] = static_cast<std::uint8_t>(uniform(0, 255));
          break;
        case 2:  // a slot moved by a little
          put_le16(&b[static_cast<std::size_t>(slot_offset(testkit::kBlock, static_cast<std::int16_t>(s)))],
                   static_cast<std::int16_t>(o + uniform(-6, 6)));
          break;
        case 3:  // a slot anywhere, or next to the block's end
          put_le16(&b[static_cast<std::size_t>(slot_offset(testkit::kBlock, static_cast<std::int16_t>(s)))],
                   static_cast<std::int16_t>(uniform(0, 1) != 0 ? uniform(-40, 2100) : uniform(size - 5, size + 1)));
          break;
        case 4:  // two slots name one record
          put_le16(&b[static_cast<std::size_t>(slot_offset(testkit::kBlock, static_cast<std::int16_t>(s)))],
                   static_cast<std::int16_t>(starts[static_cast<std::size_t>(uniform(1, sc) - 1)]));
          break;
        default:  // a plain count word
          put_le16(&b[static_cast<std::size_t>(o + 2)], static_cast<std::int16_t>(uniform(-5, 60)));
          break;
      }
    }
    // Every slot's own record, sized as its stored form says and otherwise,
    // and records an add would place.
    for (std::int16_t s = 0; s <= sc + 2; ++s) {
      const bool used = s >= 1 && s <= sc;
      const std::int16_t r = used ? v.slot(s) : static_cast<std::int16_t>(fill);
      for (const std::int32_t stored : {2, uniform(2, 80), uniform(-3, 3), uniform(80, 3000)}) {
        for (const std::int16_t at : {r, static_cast<std::int16_t>(uniform(-3, size + 3)),
                                      static_cast<std::int16_t>(r + uniform(-3, 3))}) {
          const bool want = record_alone_reference(v, s, at, stored);
          ASSERT_EQ(record_alone(v, s, at, stored), want)
              << "round " << round << ", slot " << s << " of " << sc << ", r " << at << ", stored " << stored;
          // Both forms, whichever record_alone takes on this processor.
          ASSERT_EQ(record_alone_plain(v, s, at, stored), want) << "plain form, round " << round;
#if defined(PF_WIDE_SLOTS)
          if (wide_slot_checks()) {
            ASSERT_EQ(record_alone_wide(v, s, at, stored), want) << "wide form, round " << round;
          }
#endif
          ++(want ? apart : together);
        }
      }
    }
  }
  EXPECT_GT(apart, 20000);
  EXPECT_GT(together, 20000);
}

// Slots that name offsets at the block's end, where a length or count word
// would reach into the slot table or past the block, asked about records
// that end just below it: every form gives the reference's answer. The other
// slot words are 0 or free, so that the words read there are length words of
// 0 (unpacked records) as often as not.
TEST_F(Overlap, RecordsNamedAtTheBlocksEndAreSizedAsThePlainCheckSizesThem) {
  Block b{};
  const BlockView v{b.data(), testkit::kBlock};
  const int size = testkit::kBlock;
  int checked = 0;
  // 256 slots: the slot count's low byte is 0, so that a slot naming the
  // byte below it finds a length word of 0 there.
  for (const std::int16_t sc : {1, 2, 15, 16, 17, 33, 256}) {
    for (const std::int16_t other : {std::int16_t{0}, kFreeSlot}) {
      for (int o = size - 40; o <= size + 1; ++o) {
        for (const std::int16_t named : {std::int16_t{1}, sc}) {
          b.fill(' ');
          b[kOffType] = kDataType;
          put_le16(&b[kOffFill], kFirstRecord);
          put_le16(&b[static_cast<std::size_t>(slot_count_offset(testkit::kBlock))], sc);
          for (std::int16_t s = 1; s <= sc; ++s) {
            put_le16(&b[static_cast<std::size_t>(slot_offset(testkit::kBlock, s))],
                     s == named ? static_cast<std::int16_t>(o) : other);
          }
          for (int at = size - 8; at <= size - 1; ++at) {
            for (const std::int32_t stored : {1, 2, 5}) {
              for (const int slot : {0, 1, 2, static_cast<int>(named), sc - 1, static_cast<int>(sc), sc + 1}) {
                const auto s = static_cast<std::int16_t>(slot);
                const auto r = static_cast<std::int16_t>(at);
                const bool want = record_alone_reference(v, s, r, stored);
                ASSERT_EQ(record_alone(v, s, r, stored), want) << sc << " slots, o " << o << ", r " << at;
                ASSERT_EQ(record_alone_plain(v, s, r, stored), want) << sc << " slots, o " << o << ", r " << at;
#if defined(PF_WIDE_SLOTS)
                if (wide_slot_checks()) {
                  ASSERT_EQ(record_alone_wide(v, s, r, stored), want) << sc << " slots, o " << o << ", r " << at;
                }
#endif
                ++checked;
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 50000);
}

}  // namespace
