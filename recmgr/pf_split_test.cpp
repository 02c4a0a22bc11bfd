// Splitting a full index block, and the gap operations the index code shares:
// which entries move, the links of the chain, the spaces left behind, the
// block count, and the refusals that leave the file as it was.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::Block;
using testkit::Entry;

// Entry i of a test index: key "K" + 4 digits, data block 1, slot i + 1.
Entry entry(int i, std::int16_t block = 1) {
  return {testkit::numbered("K", i), block, static_cast<std::int16_t>(i + 1)};
}
std::vector<Entry> entries(int from, int n, std::int16_t block = 1) {
  std::vector<Entry> e;
  for (int i = 0; i < n; ++i) e.push_back(entry(from + i, block));
  return e;
}

class Split : public testkit::FileTest {
 protected:
  std::int16_t buf(std::int16_t block) const { return bc_lookup(h_, block); }
  // Block `block` as the file holds it.
  Block on_disk(std::int16_t block) const {
    const testkit::Bytes bytes = testkit::checkpoint(h_);
    Block b{};
    for (int i = 0; i < testkit::kBlock; ++i) b[i] = bytes.at(static_cast<std::size_t>(block) * testkit::kBlock + i);
    return b;
  }
};

bool spaces(const BlockView& v, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (v.p[i] != ' ') return false;
  }
  return true;
}

TEST_F(Split, FullBlockKeepsTheLower102AndMovesTheUpper101IntoANewLastBlock) {
  open({testkit::index_block(entries(0, kMaxEntries), -1, -1, 2), testkit::data_block({})});
  const Block before = on_disk(0);
  ASSERT_EQ(pf_splitindex(h_, buf(0)), 0);

  const BlockView f = view(0);
  const BlockView n = view(2);  // numbered by the old block count
  ASSERT_NE(n.p, nullptr);
  EXPECT_EQ(f.fill(), kFirstEntry + 102 * kEntrySize);
  EXPECT_EQ(n.fill(), kFirstEntry + 101 * kEntrySize);
  EXPECT_EQ(f.word(kOffBlockCount), 3);
  // The upper entries moved whole and in order; the lower ones stayed.
  EXPECT_EQ(0, std::memcmp(f.p + kFirstEntry, before.data() + kFirstEntry, 102 * kEntrySize));
  EXPECT_EQ(0, std::memcmp(n.p + kFirstEntry, before.data() + kFirstEntry + 102 * kEntrySize, 101 * kEntrySize));
  // Vacated bytes and everything past the new block's fill are spaces; only
  // block 0 carries the block count.
  EXPECT_TRUE(spaces(f, f.fill(), f.size));
  EXPECT_TRUE(spaces(n, n.fill(), n.size));
  EXPECT_TRUE(spaces(n, kOffBlockCount, kOffBlockCount + 2));
  EXPECT_EQ(n.type(), kIndexType);
  // Linked last in the chain, pinned like the block it came from.
  EXPECT_EQ(f.next(), 2);
  EXPECT_EQ(n.prev(), 0);
  EXPECT_EQ(n.next(), kNoBlock);
  EXPECT_EQ(buffer_header(buf(2))->pin, buffer_header(buf(0))->pin);
  EXPECT_EQ(buffer_header(buf(2))->pin, kYes);
  EXPECT_EQ(buffer_header(buf(0))->dirty, kYes);
  EXPECT_EQ(buffer_header(buf(2))->dirty, kYes);
  std::uint8_t type = 0;
  std::int16_t slots = 0;
  std::int16_t fill = 0;
  EXPECT_EQ(bc_blockinfo(h_, 2, &type, &slots, &fill), 0);
  EXPECT_EQ(type, kIndexType);

  // Searches now walk the chain of two.
  std::int16_t ib = -1;
  std::int16_t off = -1;
  EXPECT_EQ(pf_search(h_, entry(150).key.data(), &ib, &off), 0);
  EXPECT_EQ(ib, buf(2));
  EXPECT_EQ(pf_search(h_, entry(101).key.data(), &ib, &off), 0);
  EXPECT_EQ(ib, buf(0));

  ASSERT_EQ(pf_flush(h_), 0);
  EXPECT_EQ(testkit::checkpoint(h_).size(), 3u * testkit::kBlock);
  const Block disk2 = on_disk(2);
  EXPECT_EQ(0, std::memcmp(disk2.data(), n.p, testkit::kBlock));
}

TEST_F(Split, HalfOfTheEntryBytesCutToWholeEntriesMoves) {
  struct Case {
    int entries, stay, move;
  };
  const Case cases[] = {
      {0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {3, 2, 1}, {4, 2, 2}, {202, 101, 101}, {203, 102, 101},
  };
  for (const Case& c : cases) {
    SetUp();
    open({testkit::index_block(entries(0, c.entries), -1, -1, 2), testkit::data_block({})});
    ASSERT_EQ(pf_splitindex(h_, buf(0)), 0) << c.entries;
    EXPECT_EQ(view(0).fill(), kFirstEntry + c.stay * kEntrySize) << c.entries;
    EXPECT_EQ(view(2).fill(), kFirstEntry + c.move * kEntrySize) << c.entries;
    TearDown();
    h_ = -1;
  }
}

TEST_F(Split, SplittingAMiddleBlockRelinksItsSuccessorInMemoryAndOnDisk) {
  // Chain 0 -> 1 -> 2, block 1 full; block 3 is data. The new block 4 goes
  // between 1 and 2.
  open({testkit::index_block(entries(0, 5), -1, 1, 4), testkit::index_block(entries(5, kMaxEntries), 0, 2),
        testkit::index_block(entries(300, 5), 1, -1), testkit::data_block({})});
  ASSERT_EQ(pf_splitindex(h_, buf(1)), 0);
  for (int pass = 0; pass < 2; ++pass) {
    const bool disk = pass == 1;
    if (disk) {
      ASSERT_EQ(pf_flush(h_), 0);
    }
    auto link = [&](std::int16_t block, int off) {
      if (!disk) return view(block).word(static_cast<std::int16_t>(off));
      return testkit::word(on_disk(block), off);
    };
    EXPECT_EQ(link(0, kOffBlockCount), 5) << "pass " << pass;
    EXPECT_EQ(link(1, kOffNext), 4) << "pass " << pass;
    EXPECT_EQ(link(4, kOffPrev), 1) << "pass " << pass;
    EXPECT_EQ(link(4, kOffNext), 2) << "pass " << pass;
    EXPECT_EQ(link(2, kOffPrev), 4) << "pass " << pass;
    EXPECT_EQ(link(4, kOffBlockCount), 0x2020) << "pass " << pass;  // two spaces
  }
  EXPECT_EQ(view(1).fill(), kFirstEntry + 102 * kEntrySize);
  EXPECT_EQ(view(4).fill(), kFirstEntry + 101 * kEntrySize);
}

// Every buffer but those of the file's index blocks pinned: no buffer for a new block.
void pin_all_others(std::int16_t h, std::vector<std::int16_t>* pinned) {
  for (std::int16_t i = 0; i < bc_buffer_count(); ++i) {
    bc_header* b = buffer_header(i);
    if (b->pin == kNo && !(b->owner == h && b->type == kIndexType)) {
      bc_pin(i);
      pinned->push_back(i);
    }
  }
}

TEST_F(Split, RefusalsChangeNothing) {
  // At 250 blocks no number is left for a new block.
  std::vector<Block> big{testkit::index_block(entries(0, kMaxEntries), -1, -1, kMaxBlocks)};
  for (int i = 1; i < kMaxBlocks; ++i) big.push_back(testkit::data_block({}));
  open(big);
  const Block before = on_disk(0);
  EXPECT_EQ(pf_splitindex(h_, buf(0)), kPfNoBlockNumber);
  EXPECT_EQ(0, std::memcmp(view(0).p, before.data(), testkit::kBlock));
  EXPECT_EQ(buffer_header(buf(0))->dirty, kNo);
  pf_close(&h_, 'Y');

  // No buffer for the new block.
  open({testkit::index_block(entries(0, kMaxEntries), -1, -1, 2), testkit::data_block({})});
  std::vector<std::int16_t> pinned;
  pin_all_others(h_, &pinned);
  EXPECT_EQ(pf_splitindex(h_, buf(0)), kPfSplitNoBuffer);
  EXPECT_EQ(0, std::memcmp(view(0).p, on_disk(0).data(), testkit::kBlock));
  EXPECT_EQ(buffer_header(buf(0))->dirty, kNo);
  for (std::int16_t i : pinned) bc_unpin(i);
}

TEST_F(Split, GapsShiftEntriesAndLeaveSpaces) {
  open({testkit::index_block(entries(0, 3), -1, -1, 1)});
  BlockView v = view(0);
  const Block before = on_disk(0);
  const std::int16_t fill = v.fill();

  // A gap at the fill shifts only spaces.
  ASSERT_EQ(pf_opengap(buf(0), fill, kEntrySize), 0);
  EXPECT_EQ(0, std::memcmp(v.p, before.data(), testkit::kBlock));
  EXPECT_EQ(buffer_header(buf(0))->dirty, kYes);

  // A gap before the second entry moves entries 1 and 2 up by 10.
  ASSERT_EQ(pf_opengap(buf(0), kFirstEntry + kEntrySize, kEntrySize), 0);
  EXPECT_TRUE(spaces(v, kFirstEntry + kEntrySize, kFirstEntry + 2 * kEntrySize));
  EXPECT_EQ(0, std::memcmp(v.p + kFirstEntry + 2 * kEntrySize, before.data() + kFirstEntry + kEntrySize,
                           2 * kEntrySize));
  EXPECT_EQ(v.fill(), fill);  // the caller adjusts the fill

  // Closing it brings the block back.
  ASSERT_EQ(pf_closegap(buf(0), kFirstEntry + kEntrySize, kEntrySize), 0);
  EXPECT_EQ(0, std::memcmp(v.p, before.data(), testkit::kBlock));

  // Closing the last entry fills its 10 bytes with spaces.
  ASSERT_EQ(pf_closegap(buf(0), static_cast<std::int16_t>(fill - kEntrySize), kEntrySize), 0);
  EXPECT_TRUE(spaces(v, fill - kEntrySize, v.size));

  // Offsets outside the block are refused, not followed.
  EXPECT_EQ(pf_opengap(buf(0), static_cast<std::int16_t>(v.size - 5), kEntrySize), kPfDamaged);
  EXPECT_EQ(pf_closegap(buf(0), -1, kEntrySize), kPfDamaged);
}

}  // namespace
