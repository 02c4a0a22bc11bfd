// Records that overlap a neighbour in their data block (a length word, count
// byte or slot damaged on disk) are neither rewritten nor deleted: either
// would move or overwrite the bytes of the neighbour. A record that two index
// entries name is not deleted: that would take it from the other key too.
// The refusal is kPfDamaged and leaves the blocks as they were; records that
// only look as if they overlapped when sized by the wrong unpacked layout are
// written. A record is not added where a damaged neighbour already claims
// the bytes past the fill, nor into a slot a damaged index entry names.
#include <gtest/gtest.h>

#include <functional>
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

}  // namespace
