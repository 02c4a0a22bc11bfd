// Adding records: the refusals (and that they change nothing), the room rule
// at its equality, first fit from the block table, slot reuse, new data
// blocks at the end of the file, the split of a full insertion block, and
// the block limit of 250.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::Block;
using testkit::Bytes;
using testkit::Entry;
using testkit::Key;

using testkit::literal;

using testkit::numbered;

// The data of a table record: n entries of width w with ids 1 .. n
// ((w + 2) * n + 2 bytes).
Bytes table_data(int n, int w) {
  Bytes b{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(w)};
  for (int i = 1; i <= n; ++i) {
    b.push_back(static_cast<std::uint8_t>(i));
    b.push_back(0);
    for (int j = 0; j < w; ++j) b.push_back(static_cast<std::uint8_t>(i + j));
  }
  return b;
}

// Sets the slot table of a data block: slot s+1 = slots[s] (-1 free).
Block with_slots(Block b, const std::vector<std::int16_t>& slots) {
  put_le16(&b[testkit::kBlock - 2], static_cast<std::int16_t>(slots.size()));
  for (std::size_t s = 0; s < slots.size(); ++s) put_le16(&b[testkit::kBlock - 4 - 2 * s], slots[s]);
  return b;
}

class Add : public testkit::FileTest {
 protected:
  std::int16_t add(const Key& k, const Bytes& rec, char mode = kModePacked) {
    return pf_add(h_, rec.data(), static_cast<std::int16_t>(rec.size()), k.data(), mode);
  }
  // The block number of the index block where the key's entry lies.
  std::int16_t index_block_of(const Key& k) const {
    std::int16_t ib = -1;
    std::int16_t off = -1;
    if (pf_search(h_, k.data(), &ib, &off) != 0) return -1;
    return buffer_header(ib)->block_no;
  }
  std::int16_t block_count() const { return view(0).word(kOffBlockCount); }
};

TEST_F(Add, FirstRecordOfANewFileMakesDataBlockOneWithSlotOneAtOffsetThree) {
  open_new();
  const Bytes rec = literal(40);
  ASSERT_EQ(add(testkit::key("abc"), rec), 0);
  EXPECT_EQ(block_count(), 2);
  const BlockView d = view(1);
  EXPECT_EQ(d.type(), kDataType);
  EXPECT_EQ(d.slot_count(), 1);
  EXPECT_EQ(d.slot(1), kFirstRecord);
  EXPECT_EQ(d.word(kFirstRecord), 41);  // the packed length
  EXPECT_EQ(d.fill(), kFirstRecord + 2 + 41);
  EXPECT_EQ(where(testkit::key("abc")), std::make_pair(std::int16_t{1}, std::int16_t{1}));
  EXPECT_EQ(buffer_header(bc_lookup(h_, 1))->pin, kNo);  // new data blocks are not pinned
  EXPECT_EQ(read(testkit::key("abc")), rec);
  std::uint8_t type = 0;
  std::int16_t slots = 0;
  std::int16_t fill = 0;
  ASSERT_EQ(bc_blockinfo(h_, 1, &type, &slots, &fill), 0);
  EXPECT_EQ(slots, 1);
  EXPECT_EQ(fill, d.fill());
  expect_sound();
  EXPECT_EQ(testkit::checkpoint(h_).size(), 2u * testkit::kBlock);

  // Other modes store the caller's bytes with a length word of 0 (here a
  // table record of one entry of width 1).
  const Bytes plain{0x01, 0x01, 0x07, 0x00, 'z'};
  ASSERT_EQ(add(testkit::key("abd"), plain, kModeTable), 0);
  const BlockView d2 = view(1);
  const std::int16_t r = d2.slot(2);
  EXPECT_EQ(d2.word(r), 0);
  EXPECT_EQ(0, std::memcmp(d2.p + r + 2, plain.data(), plain.size()));
  expect_sound();
}

TEST_F(Add, RefusalsLeaveTheFileAsItWas) {
  const Bytes present = testkit::stored_packed(literal(10));
  const Key zero{};
  Key ff;
  ff.fill(0xFF);
  struct Case {
    const char* what;
    Key key;
    int len;
    char mode;
    std::int16_t result;
  };
  const Case cases[] = {
      {"six 0x00 bytes", zero, 10, 'c', kPfZeroKey},
      {"six 0xFF bytes", ff, 10, 'c', kPfFFKey},
      {"key already present", testkit::key("have"), 10, 'c', kPfKeyPresent},
      {"longer than 2042", testkit::key("new"), kMaxRecord + 1, 'c', kPfTooLong},
      {"packed form of 2043 bytes", testkit::key("new"), kMaxRecord, 'c', kPfStoredTooLong},
      {"unpacked form of 2038 bytes", testkit::key("new"), kMaxStored + 1, 'p', kPfStoredTooLong},
  };
  for (const Case& c : cases) {
    SetUp();
    open({testkit::index_block({{testkit::key("have"), 1, 1}}, -1, -1, 2), testkit::data_block({present})});
    const Bytes before = testkit::checkpoint(h_);
    const int pins = pinned_buffers();
    const Bytes rec = literal(c.len);
    EXPECT_EQ(add(c.key, rec, c.mode), c.result) << c.what;
    EXPECT_EQ(dirty_buffers(), 0) << c.what;
    EXPECT_EQ(pinned_buffers(), pins) << c.what;  // the scratch buffer is given back
    EXPECT_EQ(block_count(), 2) << c.what;
    ASSERT_EQ(pf_flush(h_), 0);
    EXPECT_EQ(testkit::checkpoint(h_), before) << c.what;
    TearDown();
    h_ = -1;
  }
  // The largest stored forms that fit an empty data block are taken.
  SetUp();
  open_new();
  EXPECT_EQ(add(testkit::key("p"), table_data(37, 53), kModeTable), 0);  // 55 * 37 + 2 = 2037 bytes
  EXPECT_EQ(add(testkit::key("c"), literal(kMaxStored - 1)), 0);
  EXPECT_EQ(view(1).fill(), kFirstRecord + 2 + kMaxStored);
  EXPECT_EQ(view(2).fill(), kFirstRecord + 2 + kMaxStored);
  expect_sound();
}

TEST_F(Add, OnAFileOpenedForReadingOnlyIsRefused) {
  open({testkit::index_block({}, -1, -1, 1)}, 'R');
  EXPECT_EQ(add(testkit::key("k"), literal(5)), kPfReadOnly);
  EXPECT_EQ(dirty_buffers(), 0);
}

TEST_F(Add, RoomRuleHoldsAtItsEqualityOneByteEitherSide) {
  // Block 1 holds one record; S + 6 == 2048 - 2 * slots - fill - 2 fits.
  const Bytes stored = testkit::stored_packed(literal(1000));
  const int fill = kFirstRecord + static_cast<int>(stored.size());
  const int exact = testkit::kBlock - 2 * 1 - fill - 2 - 6;
  struct Case {
    int s;
    bool fits;
  };
  for (const Case c : {Case{exact - 1, true}, Case{exact, true}, Case{exact + 1, false}}) {
    SetUp();
    open({testkit::index_block({{testkit::key("A"), 1, 1}}, -1, -1, 2), testkit::data_block({stored})});
    ASSERT_EQ(add(testkit::key("B"), literal(c.s - 1)), 0) << c.s;  // packs to s bytes
    const auto at = where(testkit::key("B"));
    if (c.fits) {
      EXPECT_EQ(at, std::make_pair(std::int16_t{1}, std::int16_t{2})) << c.s;
      EXPECT_EQ(view(1).fill(), fill + 2 + c.s) << c.s;
      EXPECT_EQ(block_count(), 2) << c.s;
    } else {
      // A new data block numbered by the old count, record in slot 1 at 3.
      EXPECT_EQ(at, std::make_pair(std::int16_t{2}, std::int16_t{1})) << c.s;
      EXPECT_EQ(view(2).slot(1), kFirstRecord) << c.s;
      EXPECT_EQ(block_count(), 3) << c.s;
      EXPECT_EQ(view(1).fill(), fill) << c.s;
    }
    expect_sound();
    TearDown();
    h_ = -1;
  }
}

TEST_F(Add, FirstFitSkipsIndexBlocksAndBlocksWithoutRoomAndReusesAFreedSlot) {
  // Chain 0 -> 1; block 2 is full; block 3 has slots {3, -1, r}; block 4 has room too.
  const Bytes big = testkit::stored_packed(literal(2020));  // room for S <= 12
  const Bytes a = testkit::stored_packed(literal(30, 1));
  const Bytes c = testkit::stored_packed(literal(50, 2));
  const Block b3 = with_slots(testkit::data_block({a, c}),
                              {kFirstRecord, kFreeSlot, static_cast<std::int16_t>(kFirstRecord + a.size())});
  open({testkit::index_block({{testkit::key("a"), 2, 1}, {testkit::key("b"), 3, 1}}, -1, 1, 5),
        testkit::index_block({{testkit::key("d"), 3, 3}}, 0, -1), testkit::data_block({big}), b3,
        testkit::data_block({})});
  const std::int16_t old_fill = view(3).fill();
  ASSERT_EQ(add(testkit::key("c"), literal(20)), 0);
  EXPECT_EQ(where(testkit::key("c")), std::make_pair(std::int16_t{3}, std::int16_t{2}));
  const BlockView d = view(3);
  EXPECT_EQ(d.slot_count(), 3);  // the table did not grow
  EXPECT_EQ(d.slot(2), old_fill);
  EXPECT_EQ(block_count(), 5);
  // With slot 2 taken, the next record in block 3 gets a new slot 4.
  ASSERT_EQ(add(testkit::key("e"), literal(20, 3)), 0);
  EXPECT_EQ(where(testkit::key("e")), std::make_pair(std::int16_t{3}, std::int16_t{4}));
  EXPECT_EQ(view(3).slot_count(), 4);
  expect_sound();
}

// pf_append differs from pf_add only for a key past every other, whose entry
// would go after the last entry of a full last block: that block stays full,
// and the entry starts a new one.
TEST_F(Add, IntoAFullIndexBlockSplitsItFirst) {
  struct Case {
    const char* what;
    bool in_order;  // pf_append, else pf_add
    int entries;
    const char* key;
    std::int16_t index_block;  // where the new entry lies
    std::int16_t count;        // block count after the add
    int block0_entries;        // entries block 0 holds after the add
  };
  const Case cases[] = {
      {"202 entries take one more", false, 202, "Z", 0, 3, 203},
      {"203 entries, key above all", false, kMaxEntries, "Z", 3, 4, 102},
      {"203 entries, key below all", false, kMaxEntries, "A", 0, 4, 103},
      {"203 entries, key in the upper half", false, kMaxEntries, "K0150a", 3, 4, 102},
      {"in order: 202 entries take one more", true, 202, "Z", 0, 3, 203},
      {"in order: 203 entries, key above all", true, kMaxEntries, "Z", 3, 4, kMaxEntries},
      {"in order: 203 entries, key below all", true, kMaxEntries, "A", 0, 4, 103},
      {"in order: 203 entries, key in the upper half", true, kMaxEntries, "K0150a", 3, 4, 102},
  };
  for (const Case& c : cases) {
    SetUp();
    // Data block 1 holds the records of all entries (each 2 stored bytes... as
    // empty packed records), block 2 is free for the new one.
    std::vector<Entry> entries;
    std::vector<Bytes> stored;
    for (int i = 0; i < c.entries; ++i) {
      entries.push_back({numbered("K", i), 1, static_cast<std::int16_t>(i + 1)});
      stored.push_back(testkit::stored_packed({}));
    }
    open({testkit::index_block(entries, -1, -1, 3), testkit::data_block(stored), testkit::data_block({})});
    const Key k = testkit::key(c.key);
    const Bytes rec = literal(10);
    const auto len = static_cast<std::int16_t>(rec.size());
    ASSERT_EQ(c.in_order ? pf_append(h_, rec.data(), len, k.data(), kModePacked) : add(k, rec), 0) << c.what;
    EXPECT_EQ(index_block_of(k), c.index_block) << c.what;
    EXPECT_EQ(block_count(), c.count) << c.what;
    EXPECT_EQ(view(0).fill(), kFirstEntry + c.block0_entries * kEntrySize) << c.what;
    for (int i = 0; i < c.entries; i += 37) EXPECT_GE(index_block_of(numbered("K", i)), 0) << c.what << i;
    expect_sound();
    TearDown();
    h_ = -1;
  }
}

// A sound file of `blocks` blocks: index blocks 0 and 1, then data blocks
// that each hold one record of 1903 stored bytes (room left for S <= 132).
std::vector<Block> crowded_file(int blocks) {
  std::vector<Entry> first;
  std::vector<Entry> second;
  for (int b = 2; b < blocks; ++b) {
    Entry e{numbered("K", b), static_cast<std::int16_t>(b), 1};
    (first.size() < static_cast<std::size_t>(kMaxEntries) ? first : second).push_back(e);
  }
  std::vector<Block> file{testkit::index_block(first, -1, 1, static_cast<std::int16_t>(blocks)),
                          testkit::index_block(second, 0, -1)};
  const Block data = testkit::data_block({testkit::stored_packed(literal(1900))});
  for (int b = 2; b < blocks; ++b) file.push_back(data);
  return file;
}

TEST_F(Add, ThatWouldNeedBlockNumber250IsRefusedBeforeAnythingChanges) {
  struct Case {
    const char* what;
    int blocks;
    const char* key;  // "A" goes into the full block 0, "Z" into block 1
    int len;          // 100 fits an existing data block, 500 needs a new one
    std::int16_t result;
  };
  const Case cases[] = {
      {"250 blocks, new data block", kMaxBlocks, "Z", 500, kPfNoBlockNumber},
      {"250 blocks, split", kMaxBlocks, "A", 100, kPfNoBlockNumber},
      {"249 blocks, split and new data block", kMaxBlocks - 1, "A", 500, kPfNoBlockNumber},
      {"249 blocks, split only", kMaxBlocks - 1, "A", 100, kPfOk},
      {"249 blocks, new data block only", kMaxBlocks - 1, "Z", 500, kPfOk},
      {"250 blocks, room and no split", kMaxBlocks, "Z", 100, kPfOk},
  };
  for (const Case& c : cases) {
    SetUp();
    open(crowded_file(c.blocks));
    const Bytes before = testkit::checkpoint(h_);
    EXPECT_EQ(add(testkit::key(c.key), literal(c.len)), c.result) << c.what;
    if (c.result != kPfOk) {
      EXPECT_EQ(dirty_buffers(), 0) << c.what;
      ASSERT_EQ(pf_flush(h_), 0);
      EXPECT_EQ(testkit::checkpoint(h_), before) << c.what;
    } else {
      EXPECT_GE(where(testkit::key(c.key)).first, 2) << c.what;
      EXPECT_LE(block_count(), kMaxBlocks) << c.what;
      expect_sound();
    }
    TearDown();
    h_ = -1;
  }
}

TEST_F(Add, WithoutTheBuffersItNeedsFailsWithoutAnIndexEntry) {
  struct Case {
    const char* what;
    int free_buffers;
    int len;  // 10 fits block 1 (not in a buffer), 1500 needs a new block
    std::int16_t result;
  };
  const Case cases[] = {
      {"no scratch buffer", 0, 10, kPfNoScratch},
      {"no buffer for the new data block", 1, 1500, kPfNoDataBuffer},
      {"chosen data block cannot be fetched", 1, 10, kPfAddNoDataBlock},
  };
  const Bytes half = testkit::stored_packed(literal(1000));
  for (const Case& c : cases) {
    SetUp();
    // Opening reads blocks 1 and 2 through one buffer: block 1 is not kept.
    open({testkit::index_block({{testkit::key("a"), 1, 1}, {testkit::key("b"), 2, 1}}, -1, -1, 3),
          testkit::data_block({half}), testkit::data_block({half})});
    ASSERT_EQ(bc_lookup(h_, 1), -1);
    exhaust_pool(c.free_buffers);
    const int pins = pinned_buffers();
    EXPECT_EQ(add(testkit::key("c"), literal(c.len)), c.result) << c.what;
    EXPECT_EQ(pinned_buffers(), pins) << c.what;
    EXPECT_EQ(dirty_buffers(), 0) << c.what;
    release_pool();
    EXPECT_EQ(where(testkit::key("c")).first, -1) << c.what;
    EXPECT_EQ(block_count(), 3) << c.what;
    TearDown();
    h_ = -1;
  }
  // A block that cannot be read is a failure of the fetch as well.
  SetUp();
  open({testkit::index_block({{testkit::key("a"), 1, 1}, {testkit::key("b"), 2, 1}}, -1, -1, 3),
        testkit::data_block({half}), testkit::data_block({half})});
  {
    const testkit::FailImageReads eio;
    EXPECT_EQ(add(testkit::key("c"), literal(10)), kPfAddNoDataBlock);
  }
  EXPECT_EQ(where(testkit::key("c")).first, -1);
  EXPECT_EQ(dirty_buffers(), 0);
}

}  // namespace
