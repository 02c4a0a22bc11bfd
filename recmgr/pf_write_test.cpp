// Writing records: same size, in place (shrink or growth that fits), or grown
// by moving; the room rule at its equality; the limits; and that a move that
// cannot complete leaves the record in the file with its old contents.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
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

class Write : public testkit::FileTest {
 protected:
  std::int16_t write(const Key& k, const Bytes& rec, char mode = kModePacked) {
    return pf_update(h_, rec.data(), static_cast<std::int16_t>(rec.size()), k.data(), mode);
  }
  // Pins every unpinned buffer but the file's own and `keep` others.
  void exhaust_pool(int keep) { FileTest::exhaust_pool(keep, false); }
};

const Key kA = testkit::key("a");
const Key kB = testkit::key("b");
const Key kC = testkit::key("c");

// Block 1 holds a, b, c (packed literal records of the given lengths).
std::vector<Block> three_records(int la, int lb, int lc) {
  return {testkit::index_block({{kA, 1, 1}, {kB, 1, 2}, {kC, 1, 3}}, -1, -1, 2),
          testkit::data_block({testkit::stored_packed(literal(la, 1)), testkit::stored_packed(literal(lb, 2)),
                               testkit::stored_packed(literal(lc, 3))})};
}

TEST_F(Write, LimitsAndRefusalsChangeNothing) {
  struct Case {
    const char* what;
    Key key;
    int len;
    int free_buffers;  // -1: all
    std::int16_t result;
  };
  const Case cases[] = {
      {"key not there, even when overlong", testkit::key("zz"), kMaxRecord + 5, -1, kPfNotThere},
      {"longer than 2042", kB, kMaxRecord + 1, -1, kPfTooLong},
      {"no scratch buffer", kB, 10, 0, kPfNoScratch},
  };
  for (const Case& c : cases) {
    SetUp();
    open(three_records(10, 20, 30));
    const Bytes before = testkit::checkpoint(h_);
    if (c.free_buffers >= 0) exhaust_pool(c.free_buffers);
    const int pins = pinned_buffers();
    EXPECT_EQ(write(c.key, literal(c.len)), c.result) << c.what;
    EXPECT_EQ(pinned_buffers(), pins) << c.what;
    EXPECT_EQ(dirty_buffers(), 0) << c.what;
    release_pool();
    ASSERT_EQ(pf_flush(h_), 0);
    EXPECT_EQ(testkit::checkpoint(h_), before) << c.what;
    TearDown();
    h_ = -1;
  }
  // 2042 bytes pass the length test.
  SetUp();
  open(three_records(10, 20, 30));
  const Bytes longest(kMaxRecord, 'x');  // packs to a few runs
  EXPECT_EQ(write(kB, longest), 0);
  EXPECT_EQ(read(kB), longest);
  expect_sound();
  TearDown();
  h_ = -1;
  // The data block cannot be brought into a buffer.
  SetUp();
  open({testkit::index_block({{kA, 1, 1}, {kB, 2, 1}}, -1, -1, 3),
        testkit::data_block({testkit::stored_packed(literal(10))}),
        testkit::data_block({testkit::stored_packed(literal(10))})});
  {
    const testkit::FailImageReads eio;
    EXPECT_EQ(write(kA, literal(12)), kPfNoDataBuffer);
  }
  EXPECT_EQ(dirty_buffers(), 0);
}

TEST_F(Write, SameStoredSizeRewritesOnlyTheRecordBytes) {
  open(three_records(10, 20, 30));
  const Block before = [&] {
    Block b{};
    std::memcpy(b.data(), view(1).p, b.size());
    return b;
  }();
  ASSERT_EQ(write(kB, literal(20, 9)), 0);
  const BlockView v = view(1);
  EXPECT_EQ(v.fill(), testkit::word(before, kOffFill));
  const std::int16_t r = v.slot(2);
  EXPECT_EQ(0, std::memcmp(v.p, before.data(), static_cast<std::size_t>(r) + 2));  // a and b's length word
  EXPECT_EQ(0, std::memcmp(v.p + r + 2 + 21, before.data() + r + 2 + 21, v.size - r - 2 - 21));  // c and slots
  EXPECT_EQ(buffer_header(bc_lookup(h_, 1))->dirty, kYes);
  EXPECT_EQ(read(kB), literal(20, 9));
  expect_sound();
}

TEST_F(Write, ShrinkStaysInPlaceAndTheRecordsAfterItMoveDown) {
  open(three_records(10, 200, 30));
  const BlockView v = view(1);
  const std::int16_t fill = v.fill();
  const std::int16_t rc = v.slot(3);
  ASSERT_EQ(write(kB, literal(50, 4)), 0);
  EXPECT_EQ(where(kB), std::make_pair(std::int16_t{1}, std::int16_t{2}));
  EXPECT_EQ(v.slot(1), kFirstRecord);
  EXPECT_EQ(v.slot(3), rc - 150);
  EXPECT_EQ(v.fill(), fill - 150);
  std::uint8_t type = 0;
  std::int16_t slots = 0;
  std::int16_t tfill = 0;
  ASSERT_EQ(bc_blockinfo(h_, 1, &type, &slots, &tfill), 0);
  EXPECT_EQ(tfill, v.fill());
  EXPECT_EQ(read(kA), literal(10, 1));
  EXPECT_EQ(read(kB), literal(50, 4));
  EXPECT_EQ(read(kC), literal(30, 3));
  expect_sound();
}

TEST_F(Write, GrowthUpToTheRoomStaysInPlaceOneByteMoreMovesTheRecord) {
  // room = 2048 - 2 * 3 - fill - 4
  struct Case {
    int over;  // growth minus room
    bool in_place;
  };
  for (const Case c : {Case{-1, true}, Case{0, true}, Case{1, false}}) {
    SetUp();
    open(three_records(500, 100, 300));
    const BlockView v = view(1);
    const int room = v.size - 2 * 3 - v.fill() - 4;
    const std::int16_t rc = v.slot(3);
    const Bytes grown = literal(100 + room + c.over, 6);
    ASSERT_EQ(write(kB, grown), 0) << c.over;
    if (c.in_place) {
      EXPECT_EQ(where(kB), std::make_pair(std::int16_t{1}, std::int16_t{2})) << c.over;
      EXPECT_EQ(view(1).slot(3), rc + room + c.over) << c.over;
    } else {
      EXPECT_EQ(where(kB), std::make_pair(std::int16_t{2}, std::int16_t{1})) << c.over;
      EXPECT_EQ(view(1).slot(2), kFreeSlot) << c.over;
      EXPECT_EQ(view(0).word(kOffBlockCount), 3) << c.over;
    }
    EXPECT_EQ(read(kA), literal(500, 1)) << c.over;
    EXPECT_EQ(read(kB), grown) << c.over;
    EXPECT_EQ(read(kC), literal(300, 3)) << c.over;
    expect_sound();
    TearDown();
    h_ = -1;
  }
}

TEST_F(Write, UnpackedModesSizeTheOldRecordByTheirOwnRule) {
  // Table records ('r'): count byte, width byte, entries of width + 2 bytes.
  const Bytes t1 = testkit::stored_table(2, {{1, {1, 1}}});
  const Bytes after = testkit::stored_packed(literal(30));
  open({testkit::index_block({{kA, 1, 1}, {kB, 1, 2}}, -1, -1, 2), testkit::data_block({t1, after})});
  const Bytes t2 = testkit::stored_table(2, {{1, {1, 1}}, {2, {2, 2}}, {3, {3, 3}}});
  ASSERT_EQ(write(kA, Bytes(t2.begin() + 2, t2.end()), kModeTable), 0);
  BlockView v = view(1);
  EXPECT_EQ(0, std::memcmp(v.p + kFirstRecord, t2.data(), t2.size()));
  EXPECT_EQ(v.slot(2), kFirstRecord + static_cast<int>(t2.size()));
  EXPECT_EQ(read(kB), literal(30));
  expect_sound();
  TearDown();
  h_ = -1;

  // Any other mode: a count word and that many bytes.
  SetUp();
  const Bytes p1 = testkit::stored_plain({'a', 'b', 'c'});
  open({testkit::index_block({{kA, 1, 1}, {kB, 1, 2}}, -1, -1, 2), testkit::data_block({p1, after})});
  const Bytes p2 = testkit::stored_plain({'d', 'e', 'f', 'g', 'h'});
  ASSERT_EQ(write(kA, Bytes(p2.begin() + 2, p2.end()), 'p'), 0);
  v = view(1);
  EXPECT_EQ(0, std::memcmp(v.p + kFirstRecord, p2.data(), p2.size()));
  EXPECT_EQ(v.slot(2), kFirstRecord + static_cast<int>(p2.size()));
  EXPECT_EQ(v.fill(), kFirstRecord + static_cast<int>(p2.size() + after.size()));
  EXPECT_EQ(read(kB), literal(30));
}

TEST_F(Write, MoveWhoseDeletionIsRefusedChangesNothing) {
  // A plain record read by the deletion's table rule (count 255, width 2)
  // would run past the fill: the deletion refuses and the record stays.
  const Bytes a = testkit::stored_packed(literal(1000));
  const Bytes p = testkit::stored_plain(literal(0x2FF));
  open({testkit::index_block({{kA, 1, 1}, {kB, 1, 2}}, -1, -1, 2), testkit::data_block({a, p})});
  const Bytes before = testkit::checkpoint(h_);
  Bytes grown = literal(1100);
  put_le16(grown.data(), 1098);
  EXPECT_EQ(write(kB, grown, 'p'), kPfDeleteFailed);
  EXPECT_EQ(dirty_buffers(), 0);
  ASSERT_EQ(pf_flush(h_), 0);
  EXPECT_EQ(testkit::checkpoint(h_), before);
}

// A sound file at the block limit: index blocks 0 and 1, then data blocks
// that each hold one record of 1903 stored bytes under "K" + block number,
// except block 100, which holds two of 903 under "K0100" and "K0100a".
const Key kShared1 = numbered("K", 100);
const Key kShared2 = testkit::key("K0100a");
std::vector<Block> crowded_file() {
  std::vector<Entry> first;
  std::vector<Entry> second;
  auto put = [&](const Entry& e) {
    (first.size() < static_cast<std::size_t>(kMaxEntries) ? first : second).push_back(e);
  };
  for (int b = 2; b < kMaxBlocks; ++b) {
    put({numbered("K", b), static_cast<std::int16_t>(b), 1});
    if (b == 100) put({kShared2, 100, 2});
  }
  std::vector<Block> file{testkit::index_block(first, -1, 1, kMaxBlocks), testkit::index_block(second, 0, -1)};
  const Block data = testkit::data_block({testkit::stored_packed(literal(1900, 5))});
  for (int b = 2; b < kMaxBlocks; ++b) file.push_back(data);
  file[100] = testkit::data_block({testkit::stored_packed(literal(900, 1)), testkit::stored_packed(literal(900, 2))});
  return file;
}

TEST_F(Write, MoveThatCannotCompleteKeepsTheRecordWithItsOldContentsAndSlot) {
  enum Kind { kThree, kCrowded };
  struct Case {
    const char* what;
    Kind kind;
    Key key;
    int len;
  };
  const Case cases[] = {
      {"no buffer for the add, highest slot", kThree, kC, 1950},
      {"no buffer for the add, middle slot", kThree, kB, 1950},
      {"no buffer for the add, slot 1", kThree, kA, 1950},
      {"no block number left, slot 1 of 2", kCrowded, kShared1, 1200},
      {"no block number left, highest slot", kCrowded, kShared2, 1200},
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.kind == kThree) open(three_records(400, 500, 600));
    if (c.kind == kCrowded) open(crowded_file());
    const auto at = where(c.key);
    const Bytes old = read(c.key);
    ASSERT_FALSE(old.empty()) << c.what;
    // The update takes the one buffer left as its scratch buffer; the add finds none.
    if (c.kind != kCrowded) exhaust_pool(1);
    const int pins = pinned_buffers();
    EXPECT_EQ(write(c.key, literal(c.len, 8)), kPfMoveFailed) << c.what;
    EXPECT_EQ(pinned_buffers(), pins) << c.what;
    release_pool();
    EXPECT_EQ(where(c.key), at) << c.what;
    EXPECT_EQ(read(c.key), old) << c.what;
    EXPECT_EQ(view(0).word(kOffBlockCount), c.kind == kCrowded ? kMaxBlocks : 2) << c.what;
    if (c.kind == kThree) {
      for (const Key& k : {kA, kB, kC}) EXPECT_FALSE(read(k).empty()) << c.what;
    }
    if (c.kind == kCrowded) {
      EXPECT_FALSE(read(kShared1).empty()) << c.what;
      EXPECT_FALSE(read(kShared2).empty()) << c.what;
    }
    expect_sound();
    // Once a buffer is free the same write goes through.
    if (c.kind != kCrowded) {
      EXPECT_EQ(write(c.key, literal(c.len, 8)), 0) << c.what;
      EXPECT_EQ(read(c.key), literal(c.len, 8)) << c.what;
      expect_sound();
    }
    TearDown();
    h_ = -1;
  }
}

TEST_F(Write, StoredFormThatFitsNoDataBlockIsRefusedBeforeTheMove) {
  open(three_records(10, 20, 30));
  const Bytes before = testkit::checkpoint(h_);
  EXPECT_EQ(write(kB, literal(kMaxRecord)), kPfMoveFailed);  // packs to 2043 bytes
  EXPECT_EQ(dirty_buffers(), 0);
  EXPECT_EQ(read(kB), literal(20, 2));
  ASSERT_EQ(pf_flush(h_), 0);
  EXPECT_EQ(testkit::checkpoint(h_), before);
}

// The slot words of a data block shifted as the plain rule has it, one word
// at a time: every used slot above `offset` gains delta, wrapping as a 16-bit
// value does; no other byte of the block changes.
void shift_reference(std::uint8_t* p, int size, std::int16_t offset, std::int16_t delta) {
  const std::int16_t sc = get_le16(p + size - 2);
  for (std::int16_t s = 1; s <= sc; ++s) {
    std::uint8_t* w = p + size - 2 - 2 * s;
    const std::int16_t value = get_le16(w);
    if (value != kFreeSlot && value > offset) put_le16(w, static_cast<std::int16_t>(value + delta));
  }
}

// Slot tables of every size up to a few groups of eight, with free slots,
// words next to the offset and at the ends of the 16-bit range, offsets below
// a free slot's value, and deltas that wrap: pf_shiftslots changes exactly
// the words the plain rule changes, to the same values, and nothing else.
TEST_F(Write, ShiftedSlotsAreThoseOfTheOneWordAtATimeRule) {
  open(three_records(10, 20, 30));
  const std::int16_t buf = bc_lookup(h_, 1);
  ASSERT_GE(buf, 0);
  BlockView v = view(1);
  const Block kept = [&] {
    Block b{};
    std::memcpy(b.data(), v.p, b.size());
    return b;
  }();
  std::mt19937 rng(0x5eed);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Block want{};
  for (int round = 0; round < 3000; ++round) {
    for (int i = 0; i < v.size; ++i) v.p[i] = static_cast<std::uint8_t>(uniform(0, 255));
    const auto sc = static_cast<std::int16_t>(round < 41 ? round : uniform(0, 40));
    v.p[kOffType] = kDataType;
    v.set_word(kOffFill, kFirstRecord);
    v.set_word(slot_count_offset(v.size), sc);
    const std::int16_t offset = static_cast<std::int16_t>(
        std::vector<int>{uniform(-3, 2100), -1, -2, -32768, 32767}[static_cast<std::size_t>(uniform(0, 4))]);
    const std::int16_t delta = static_cast<std::int16_t>(
        std::vector<int>{uniform(-2100, 2100), -32768, 32767, 1, -1}[static_cast<std::size_t>(uniform(0, 4))]);
    for (std::int16_t s = 1; s <= sc; ++s) {
      const int value = std::vector<int>{kFreeSlot, offset - 1, offset, offset + 1, uniform(-32768, 32767), 32767,
                                         -32768, uniform(3, 2040)}[static_cast<std::size_t>(uniform(0, 7))];
      v.set_slot(s, static_cast<std::int16_t>(value));
    }
    std::memcpy(want.data(), v.p, want.size());
    shift_reference(want.data(), v.size, offset, delta);
    ASSERT_EQ(pf_shiftslots(buf, offset, delta), kPfOk);
    ASSERT_EQ(0, std::memcmp(v.p, want.data(), want.size()))
        << "round " << round << ", " << sc << " slots, offset " << offset << ", delta " << delta;
  }
  std::memcpy(v.p, kept.data(), kept.size());
  expect_sound();
}

}  // namespace
