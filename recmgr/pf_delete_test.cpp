// Deleting records: compaction of the data block, the slots of the records
// that moved, dropping free slots at the top of the slot table, slot reuse,
// spaces where the record was, and refusals that change nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::Block;
using testkit::Bytes;
using testkit::Key;

using testkit::literal;

Block with_slots(Block b, const std::vector<std::int16_t>& slots) {
  put_le16(&b[testkit::kBlock - 2], static_cast<std::int16_t>(slots.size()));
  for (std::size_t s = 0; s < slots.size(); ++s) put_le16(&b[testkit::kBlock - 4 - 2 * s], slots[s]);
  return b;
}

class Delete : public testkit::FileTest {
 protected:
  std::int16_t del(const char* k) const { return pf_delete(h_, testkit::key(k).data()); }
  Bytes read(const char* k) const { return FileTest::read(testkit::key(k)); }
};

bool spaces(const BlockView& v, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (v.p[i] != ' ') return false;
  }
  return true;
}

TEST_F(Delete, HighestSlotIsDroppedTogetherWithTheFreeSlotsBelowIt) {
  const Bytes a = testkit::stored_packed(literal(30));
  const Bytes d = testkit::stored_packed(literal(40, 5));
  open({testkit::index_block({{testkit::key("a"), 1, 1}, {testkit::key("d"), 1, 4}}, -1, -1, 2),
        with_slots(testkit::data_block({a, d}),
                   {kFirstRecord, kFreeSlot, kFreeSlot, static_cast<std::int16_t>(kFirstRecord + a.size())})});
  ASSERT_EQ(del("d"), 0);
  BlockView v = view(1);
  EXPECT_EQ(v.slot_count(), 1);
  EXPECT_EQ(v.slot(1), kFirstRecord);
  EXPECT_TRUE(spaces(v, slot_offset(v.size, 4), slot_offset(v.size, 1)));  // slots 2 .. 4
  EXPECT_EQ(v.fill(), kFirstRecord + static_cast<int>(a.size()));
  EXPECT_TRUE(spaces(v, v.fill(), v.fill() + static_cast<int>(d.size())));
  std::uint8_t type = 0;
  std::int16_t slots = 0;
  std::int16_t fill = 0;
  ASSERT_EQ(bc_blockinfo(h_, 1, &type, &slots, &fill), 0);
  EXPECT_EQ(slots, 1);
  EXPECT_EQ(fill, v.fill());
  EXPECT_EQ(read("a"), literal(30));
  expect_sound();

  // The only record gone, the block stays a data block of the file.
  ASSERT_EQ(del("a"), 0);
  v = view(1);
  EXPECT_EQ(v.type(), kDataType);
  EXPECT_EQ(v.fill(), kFirstRecord);
  EXPECT_EQ(v.slot_count(), 0);
  EXPECT_TRUE(spaces(v, kFirstRecord, slot_count_offset(v.size)));
  EXPECT_EQ(view(0).fill(), kFirstEntry);
  EXPECT_EQ(view(0).word(kOffBlockCount), 2);
  expect_sound();
  EXPECT_EQ(testkit::checkpoint(h_).size(), 2u * testkit::kBlock);
}

TEST_F(Delete, RecordsAfterTheDeletedOneMoveDownWithTheirSlotsAndAFreedSlotIsReused) {
  // Records x, y, z lie in that order; slot 1 names z, slot 2 y, slot 3 x.
  const Bytes x = testkit::stored_packed(literal(20, 1));
  const Bytes y = testkit::stored_packed(literal(300, 2));
  const Bytes z = testkit::stored_packed(literal(50, 3));
  const auto ox = kFirstRecord;
  const auto oy = static_cast<std::int16_t>(ox + x.size());
  const auto oz = static_cast<std::int16_t>(oy + y.size());
  open({testkit::index_block({{testkit::key("x"), 1, 3}, {testkit::key("y"), 1, 2}, {testkit::key("z"), 1, 1}}, -1,
                             -1, 2),
        with_slots(testkit::data_block({x, y, z}), {oz, oy, ox})});
  const std::int16_t old_fill = view(1).fill();
  ASSERT_EQ(del("y"), 0);
  BlockView v = view(1);
  EXPECT_EQ(v.slot_count(), 3);
  EXPECT_EQ(v.slot(2), kFreeSlot);  // not the highest: stays, free
  EXPECT_EQ(v.slot(3), ox);         // before the deleted record: unchanged
  EXPECT_EQ(v.slot(1), oz - static_cast<int>(y.size()));
  EXPECT_EQ(0, std::memcmp(v.p + v.slot(1), z.data(), z.size()));
  EXPECT_EQ(v.fill(), old_fill - static_cast<int>(y.size()));
  EXPECT_TRUE(spaces(v, v.fill(), old_fill));
  EXPECT_EQ(read("x"), literal(20, 1));
  EXPECT_EQ(read("z"), literal(50, 3));
  expect_sound();

  // The next record added to the block takes the free slot.
  const Bytes w = literal(10, 4);
  ASSERT_EQ(pf_insert(h_, w.data(), static_cast<std::int16_t>(w.size()), testkit::key("w").data()), 0);
  v = view(1);
  EXPECT_EQ(v.slot_count(), 3);
  EXPECT_EQ(v.slot(2), old_fill - static_cast<int>(y.size()));
  EXPECT_EQ(read("w"), w);
  expect_sound();
}

TEST_F(Delete, RecordWithLengthWordZeroIsSizedAsATableRecord) {
  const Bytes a = testkit::stored_packed(literal(12));
  const Bytes t = testkit::stored_table(3, {{1, {1, 2, 3}}, {5, {4, 5, 6}}, {9, {7, 8, 9}}});  // 4 + 5 * 3
  const Bytes c = testkit::stored_packed(literal(14, 9));
  open({testkit::index_block({{testkit::key("a"), 1, 1}, {testkit::key("t"), 1, 2}, {testkit::key("u"), 1, 3}}, -1,
                             -1, 2),
        testkit::data_block({a, t, c})});
  const std::int16_t old_fill = view(1).fill();
  ASSERT_EQ(del("t"), 0);
  const BlockView v = view(1);
  EXPECT_EQ(v.fill(), old_fill - 19);
  EXPECT_EQ(v.slot(3), kFirstRecord + static_cast<int>(a.size()));
  EXPECT_EQ(read("u"), literal(14, 9));
  expect_sound();
}

TEST_F(Delete, EmptiedIndexBlockStaysLinked) {
  const Bytes a = testkit::stored_packed(literal(12));
  open({testkit::index_block({{testkit::key("a"), 2, 1}}, -1, 1, 3),
        testkit::index_block({{testkit::key("b"), 2, 2}}, 0, -1), testkit::data_block({a, a})});
  ASSERT_EQ(del("b"), 0);
  const BlockView i1 = view(1);
  EXPECT_EQ(i1.fill(), kFirstEntry);
  EXPECT_TRUE(spaces(i1, kFirstEntry, i1.size));
  EXPECT_EQ(view(0).next(), 1);
  EXPECT_EQ(i1.prev(), 0);
  EXPECT_EQ(read("a"), literal(12));
  expect_sound();
}

TEST_F(Delete, RefusalsLeaveTheFileAsItWas) {
  const Bytes a = testkit::stored_packed(literal(12));
  Bytes runs_past = testkit::stored_table(4, {{1, {1, 2, 3, 4}}});
  runs_past[2] = 200;  // 200 entries of width 4: far past the fill
  Bytes negative = a;
  put_le16(negative.data(), -3);
  struct Case {
    const char* what;
    const char* key;
    Bytes second;         // the record of slot 2
    std::int16_t block;   // data block named by the entry of "b"
    std::int16_t slot;    // slot named by the entry of "b"
    std::int16_t result;
  };
  const Case cases[] = {
      {"key not in the index", "c", a, 1, 2, kPfNoKey},
      {"table size past the fill", "b", runs_past, 1, 2, kPfDamaged},
      {"negative length word", "b", negative, 1, 2, kPfDamaged},
      {"slot above the slot count", "b", a, 1, 3, kPfDamaged},
      {"slot 0", "b", a, 1, 0, kPfDamaged},
      {"block 0 named as data block", "b", a, 0, 2, kPfDamaged},
      {"block number past the tables", "b", a, 300, 2, kPfDamaged},
  };
  for (const Case& c : cases) {
    SetUp();
    open({testkit::index_block({{testkit::key("a"), 1, 1}, {testkit::key("b"), c.block, c.slot}}, -1, -1, 2),
          testkit::data_block({a, c.second})});
    const Bytes before = testkit::checkpoint(h_);
    EXPECT_EQ(del(c.key), c.result) << c.what;
    EXPECT_EQ(dirty_buffers(), 0) << c.what;
    ASSERT_EQ(pf_flush(h_), 0);
    EXPECT_EQ(testkit::checkpoint(h_), before) << c.what;
    TearDown();
    h_ = -1;
  }
  // The data block cannot be brought into a buffer.
  SetUp();
  open({testkit::index_block({{testkit::key("a"), 1, 1}, {testkit::key("b"), 2, 1}}, -1, -1, 3),
        testkit::data_block({a}), testkit::data_block({a})});
  ASSERT_EQ(bc_lookup(h_, 1), -1);
  {
    const testkit::FailImageReads eio;
    EXPECT_EQ(del("a"), kPfDeleteNoBlock);
  }
  EXPECT_EQ(dirty_buffers(), 0);
  EXPECT_EQ(view(0).fill(), kFirstEntry + 2 * kEntrySize);
}

// A caller that has just found a record alone may say so, and the delete then
// does not look again; a finding about any other buffer, slot, offset or size
// is no finding about the record removed. Here a's length word reaches into
// b, so that only a finding made for b itself lets b go.
TEST_F(Delete, AFindingOfNoOverlapStandsOnlyForTheRecordItWasMadeFor) {
  Bytes a = testkit::stored_packed(literal(12));
  put_le16(a.data(), static_cast<std::int16_t>(get_le16(a.data()) + 5));
  const Bytes b = testkit::stored_packed(literal(20, 2));
  struct Case {
    const char* what;
    int buffer;  // added to b's buffer, slot, offset and size
    int slot;
    int offset;
    int size;
    std::int16_t result;
  };
  const Case cases[] = {
      {"another buffer", 1, 0, 0, 0, kPfDamaged},
      {"another slot", 0, -1, 0, 0, kPfDamaged},
      {"another offset", 0, 0, 1, 0, kPfDamaged},
      {"another size", 0, 0, 0, -1, kPfDamaged},
      {"b as it is", 0, 0, 0, 0, kPfOk},
  };
  for (const Case& c : cases) {
    SetUp();
    open({testkit::index_block({{testkit::key("a"), 1, 1}, {testkit::key("b"), 1, 2}}, -1, -1, 2),
          testkit::data_block({a, b})});
    ASSERT_EQ(del("b"), kPfDamaged) << "the fixture must overlap";
    const Bytes before = testkit::checkpoint(h_);
    const pf_alone_record alone{static_cast<std::int16_t>(bc_lookup(h_, 1) + c.buffer),
                                static_cast<std::int16_t>(2 + c.slot),
                                static_cast<std::int16_t>(view(1).slot(2) + c.offset),
                                static_cast<std::int32_t>(b.size()) + c.size};
    EXPECT_EQ(pf_delete_alone(h_, testkit::key("b").data(), &alone), c.result) << c.what;
    if (c.result != kPfOk) {
      EXPECT_EQ(dirty_buffers(), 0) << c.what;
      ASSERT_EQ(pf_flush(h_), 0);
      EXPECT_EQ(testkit::checkpoint(h_), before) << c.what;
    } else {
      EXPECT_EQ(view(1).slot_count(), 1) << c.what;
    }
    TearDown();
    h_ = -1;
  }
}

}  // namespace
