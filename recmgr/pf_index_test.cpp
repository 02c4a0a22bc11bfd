// The key index: unsigned key order, the answers of the search (found, or the
// insertion point) along chains with empty and full blocks, and refusals of
// damaged chains and entries.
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
using testkit::Entry;
using testkit::Key;

// Key n: its three low bytes first (most significant first), then "xyz", so
// that keys order as their numbers and byte 0 can be made 0x7F or 0x80.
Key k(int n) {
  // The casts keep one byte each, so k(5000), which is 0x1388, starts 00 13 88. The fixed tail is
  // the same in every key and never decides a comparison between two of them.
  return Key{static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n),
             'x', 'y', 'z'};
}

// Both ends are included: keys(10, 50) gives 10, 20, 30, 40, 50, and keys(10, 2030) gives 203
// keys. The step must be positive, or the loop does not end.
std::vector<int> keys(int from, int to, int step = 10) {
  std::vector<int> out;
  for (int n = from; n <= to; n += step) out.push_back(n);
  return out;
}

// Index blocks 0 .. n-1 in chain order holding these keys (data block 1, slot 1).
std::vector<Block> chain(const std::vector<std::vector<int>>& blocks) {
  // An empty inner list still yields a block, so a list's position is its block number. No data
  // block is added here, because the searches are judged by keys alone.
  std::vector<std::vector<Entry>> entries;
  for (const auto& b : blocks) {
    std::vector<Entry> es;
    for (int n : b) es.push_back({k(n), 1, 1});
    entries.push_back(es);
  }
  // The second argument is the file's block count. A test that appends a data block afterwards has
  // to raise the count in block 0 itself.
  return testkit::index_chain(entries, static_cast<std::int16_t>(blocks.size()));
}

// Takes the open file's handle h_ and open() from the test kit's fixture. The separate name only
// groups the index tests.
class KeyIndex : public testkit::FileTest {};

// Read as signed bytes, 0x80 would be -128 and sort below 0x7F, which is 127; the second and third
// rows catch that.
TEST(KeyOrder, ComparesUnsignedBytesFirstMostSignificant) {
  struct Case {
    Key a, b;
    std::int16_t want;
    const char* rule;
  } cases[] = {
      {{1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}, 0, "six equal bytes"},
      {{0x80, 0, 0, 0, 0, 0}, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1, "0x80 is above 0x7F"},
      {{0xFF, 0, 0, 0, 0, 0}, {0x01, 0, 0, 0, 0, 0}, 1, "0xFF is the greatest byte"},
      {{0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 2}, -1, "the last byte decides when the rest are equal"},
      {{2, 0, 0, 0, 0, 0}, {1, 9, 9, 9, 9, 9}, 1, "the first byte outweighs the rest"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pf_keycmp(c.a.data(), c.b.data()), c.want) << c.rule;
    // Swapping the arguments must negate the answer exactly, so results are held to -1, 0 and 1
    // and not just to their sign. The equal pair passes both ways because -0 is 0.
    EXPECT_EQ(pf_keycmp(c.b.data(), c.a.data()), -c.want) << c.rule << " (reversed)";
  }
}

// Entries are 10 bytes long and start at offset 9, so entry i (from 0) is at 9 + 10 * i and a
// block's fill is 9 + 10 * its entry count. With five entries the last is at 49 and the fill is
// 59; with 203 the fill is 2039.
TEST_F(KeyIndex, SearchAnswersAlongTheChain) {
  // The cases refer to these by position, so a new layout goes at the end or the case numbers must
  // shift with it.
  const std::vector<std::vector<std::vector<int>>> layouts = {
      /*0*/ {{}},
      /*1*/ {{}, {}, {}},
      /*2*/ {keys(10, 50)},
      /*3*/ {{10, 20}},
      /*4*/ {{}, keys(100, 140), {}, keys(200, 240), {}},
      /*5*/ {keys(10, 2030)},                // 203 entries: full, last in the chain
      /*6*/ {keys(10, 2030), {5000, 5010}},  // full with a successor
      /*7*/ {keys(10, 2030), {}, {5000}},    // full, then an empty block
      /*8*/ {keys(10, 2020), {5000}},        // 202 entries: one more fits
      /*9*/ {{0x100000, 0x7F0000, 0x800000, 0xF00000}},
  };
  // `block` is a block number in the chain, not a buffer number; the check below translates it.
  // For an absent key, `offset` is where its entry would be inserted.
  struct Case {
    int layout;
    int key;
    std::int16_t code;
    std::int16_t block;
    std::int16_t offset;
    const char* rule;
  } cases[] = {
      {0, 50, kPfAbsent, 0, 9, "empty index, block 0 alone"},
      {1, 50, kPfAbsent, 0, 9, "every block of the chain empty"},
      {2, 5, kPfAbsent, 0, 9, "before the first entry"},
      {2, 10, kPfOk, 0, 9, "equal to the first entry"},
      {2, 50, kPfOk, 0, 49, "equal to the last entry"},
      {2, 60, kPfAbsent, 0, 59, "after the last entry: at the fill"},
      {2, 30, kPfOk, 0, 29, "found by the binary search"},
      {2, 15, kPfAbsent, 0, 19, "between the first two entries"},
      {2, 25, kPfAbsent, 0, 29, "between entries"},
      {2, 45, kPfAbsent, 0, 49, "between the last two entries"},
      {3, 5, kPfAbsent, 0, 9, "two entries, before both"},
      {3, 10, kPfOk, 0, 9, "two entries, the first"},
      {3, 15, kPfAbsent, 0, 19, "two entries: the scan decides"},
      {3, 20, kPfOk, 0, 19, "two entries, the last"},
      {3, 25, kPfAbsent, 0, 29, "two entries, after both"},
      {4, 50, kPfAbsent, 0, 9, "before every key: the first of the empty blocks before them"},
      {4, 100, kPfOk, 1, 9, "first entry of a block after an empty one"},
      {4, 140, kPfOk, 1, 49, "last entry of a block"},
      {4, 120, kPfOk, 1, 29, "inside a block"},
      {4, 125, kPfAbsent, 1, 39, "inside a block, absent"},
      {4, 150, kPfAbsent, 1, 59, "between blocks: the end of the earlier one"},
      {4, 200, kPfOk, 3, 9, "first entry of the later block"},
      {4, 240, kPfOk, 3, 49, "the greatest key"},
      {4, 300, kPfAbsent, 3, 59, "after every key: the fill of the last block with entries"},
      {5, 5000, kPfAbsent, 0, 2039, "after every key of a full last block: 2039"},
      {5, 2030, kPfOk, 0, 2029, "last entry of a full block"},
      {5, 10, kPfOk, 0, 9, "first entry of a full block"},
      {5, 1010, kPfOk, 0, 1009, "middle of a full block"},
      {5, 1015, kPfAbsent, 0, 1019, "between entries of a full block"},
      {5, 5, kPfAbsent, 0, 9, "before a full block"},
      {6, 3000, kPfAbsent, 1, 9, "after a full block: the start of its successor"},
      {6, 5000, kPfOk, 1, 9, "first entry of the successor"},
      {6, 5005, kPfAbsent, 1, 19, "inside the successor"},
      {6, 6000, kPfAbsent, 1, 29, "after the successor's last entry"},
      {7, 3000, kPfAbsent, 1, 9, "after a full block followed by an empty one: the empty one"},
      {7, 4000, kPfAbsent, 1, 9, "before a block behind an empty one: the empty one"},
      {7, 5000, kPfOk, 2, 9, "found behind an empty block"},
      {8, 3000, kPfAbsent, 0, 2029, "202 entries leave room: at the fill"},
      {9, 0x800000, kPfOk, 0, 29, "0x80 sorts above 0x7F"},
      {9, 0x7F0001, kPfAbsent, 0, 29, "just above 0x7F..."},
      {9, 0x900000, kPfAbsent, 0, 39, "between 0x80... and 0xF0..."},
  };
  // Cases of one layout stand together, so a file is opened only when the layout number changes.
  // -1 matches no layout and forces the first open.
  int open_layout = -1;
  for (const Case& c : cases) {
    if (c.layout != open_layout) {
      open(chain(layouts[static_cast<std::size_t>(c.layout)]));
      open_layout = c.layout;
    }
    const Key key = k(c.key);
    // -7 marks an output as unwritten: no case expects it as an offset, so a search that forgets
    // to set its answer fails.
    std::int16_t buf = -7;
    std::int16_t off = -7;
    EXPECT_EQ(pf_search(h_, key.data(), &buf, &off), c.code) << c.rule;
    // Looked up after the search, so that it names the buffer in which the search left the block.
    EXPECT_EQ(buf, bc_lookup(h_, c.block)) << c.rule;
    EXPECT_EQ(off, c.offset) << c.rule;
  }
}

// Every key in and around a single block of n entries lands where a linear
// scan puts it: on its entry, or at the first entry above it (the fill past
// the last), for block sizes that run the binary search long and not at all.
TEST_F(KeyIndex, SearchInsideOneBlockMatchesALinearScan) {
  // 202 is one entry short of full and 203 is full; keys(10, 10 * n) gives exactly n entries.
  for (int n : {1, 2, 3, 4, 5, 7, 20, 101, 202, 203}) {
    open(chain({keys(10, 10 * n)}));
    const std::int16_t b0 = bc_lookup(h_, 0);
    // Steps of 5 hit each entry and each gap between two entries. 0 and 5 fall below the first
    // entry, and the last three keys fall above the last one.
    for (int key = 0; key <= 10 * n + 15; key += 5) {
      // Counts the entries below the key; entry i holds 10 * (i + 1). With n = 3, key 25 passes 10
      // and 20 and stops at 2, offset 29; key 45 passes all three and gives 39, the fill.
      int at = 0;
      while (at < n && 10 * (at + 1) < key) ++at;
      // The bounds matter because 0 and 10 * n + 10 are also multiples of 10 but are not in the
      // block.
      const bool present = key % 10 == 0 && key >= 10 && key <= 10 * n;
      std::int16_t buf = -7;
      std::int16_t off = -7;
      const Key kk = k(key);
      // Asserted, so the first wrong answer ends the test rather than repeating for hundreds of
      // keys.
      ASSERT_EQ(pf_search(h_, kk.data(), &buf, &off), present ? kPfOk : kPfAbsent) << n << " entries, key " << key;
      EXPECT_EQ(buf, b0);
      ASSERT_EQ(off, 9 + 10 * at) << n << " entries, key " << key;
    }
  }
}

// The searched key, 5000, is above every key in these files, so no search can end early on a found
// entry and each has to reach the damage.
TEST_F(KeyIndex, DamagedChainsAreRefusedAndOutputsLeftAlone) {
  // Edits the block image before the file is opened; the link is stored as a little-endian word.
  auto set_next = [](Block& b, std::int16_t next) { put_le16(&b[kOffNext], next); };
  struct Case {
    const char* rule;
    std::function<std::vector<Block>()> file;
    // Null when the file image itself carries the damage. A fill of 14 lies between the grid
    // offsets 9 and 19. 2049 is on the grid, as 204 entries would be, but one entry beyond the
    // greatest fill, 2039, so it tests the upper bound alone.
    std::function<void(std::int16_t)> after_open;  // damage made in the cache
    std::int16_t code;
  } cases[] = {
      {"a block linked to itself",
       [&] {
         auto f = chain({{10}, {20}});
         set_next(f[1], 1);
         return f;
       },
       nullptr, kPfDamaged},
      {"a chain looping back to block 0",
       [&] {
         auto f = chain({{}, {}, {}});
         set_next(f[2], 0);
         return f;
       },
       nullptr, kPfDamaged},
      {"a link to a data block",
       [&] {
         // The count is raised to 2 so that link 1 is within the file, and what remains wrong is
         // the kind of block it leads to.
         auto f = chain({{10}});
         set_next(f[0], 1);
         put_le16(&f[0][kOffBlockCount], 2);
         f.push_back(testkit::data_block({}));
         return f;
       },
       nullptr, kPfDamaged},
      {"a link past the block numbers",
       [&] {
         auto f = chain({{10}});
         set_next(f[0], 300);
         return f;
       },
       nullptr, kPfDamaged},
      {"a link to a block in no buffer",
       [&] {
         // 7 is a possible block number, unlike 300 above, but the file has no such block, so the
         // answer is that the index cannot be read, not that it is damaged.
         auto f = chain({{10}});
         set_next(f[0], 7);
         return f;
       },
       nullptr, kPfNoIndex},
      {"the successor of a full block is a data block",
       [&] {
         // With 203 entries there is no room at the fill, so the insertion point for 5000 would be
         // the start of the successor, which therefore has to be examined.
         auto f = chain({keys(10, 2030)});
         set_next(f[0], 1);
         put_le16(&f[0][kOffBlockCount], 2);
         f.push_back(testkit::data_block({}));
         return f;
       },
       nullptr, kPfDamaged},
      {"block 0 with a fill off the entry grid", [&] { return chain({{10, 20}}); },
       [](std::int16_t h) { block_view(bc_lookup(h, 0)).set_word(kOffFill, 14); }, kPfDamaged},
      {"block 0 with a fill past the block", [&] { return chain({{10, 20}}); },
       [](std::int16_t h) { block_view(bc_lookup(h, 0)).set_word(kOffFill, 2049); }, kPfDamaged},
  };
  for (const Case& c : cases) {
    // Each case gets a newly built file, so damage made for one does not carry into the next.
    open(c.file());
    if (c.after_open) c.after_open(h_);
    std::int16_t buf = -7;
    std::int16_t off = -7;
    const Key key = k(5000);
    EXPECT_EQ(pf_search(h_, key.data(), &buf, &off), c.code) << c.rule;
    // A refused search must leave both outputs at their starting values, so a caller never picks
    // up a half-made answer.
    EXPECT_EQ(buf, -7) << c.rule;
    EXPECT_EQ(off, -7) << c.rule;
  }
}

// Each bad entry breaks one rule, and the cases reach it by its offset: entry 4 is at 49, and the
// nine entries put the fill at 99.
TEST_F(KeyIndex, ResolveChecksEntryBlockSlotAndStoredSize) {
  const Bytes rec(300, 'q');
  Bytes past_fill{0xF4, 0x01, 'a', 'b'};  // length word 500, two bytes follow
  Bytes negative{0xFE, 0xFF, 0, 0};       // length word -2
  // The count of 2 covers this one index block and the data block appended below as block 1.
  std::vector<Block> f = testkit::index_chain(
      {{
          {k(1), 1, 1},    // 0: sound
          {k(2), 1, 9},    // 1: slot past the slot count
          {k(3), 1, 0},    // 2: slot 0
          {k(4), 1, 2},    // 3: length word past the fill
          {k(5), 0, 1},    // 4: block 0 is no data block
          {k(6), 250, 1},  // 5: past the block numbers
          {k(7), 5, 1},    // 6: a block the file lacks
          {k(8), 1, 3},    // 7: negative length word
          {k(9), 1, 4},    // 8: plain record whose head fits
      }},
      2);
  // Slots count from 1 in this order: 1 packed, 2 with the length past the fill, 3 negative, 4
  // plain. Slot 9 in the entry for k(2) is thus beyond the last one.
  f.push_back(testkit::data_block({testkit::stored_packed(rec), past_fill, negative, testkit::stored_plain({'z'})}));
  open(f);
  const std::int16_t ib = bc_lookup(h_, 0);
  // The buffer and offset are passed as given, so the last rows can test arguments that no stored
  // entry would produce.
  struct Case {
    std::int16_t ibuf;
    std::int16_t offset;
    std::int16_t code;
    const char* rule;
  } cases[] = {
      {ib, 9, kPfOk, "a sound entry"},
      {ib, 19, kPfDamaged, "slot past the slot count"},
      {ib, 29, kPfDamaged, "slot 0"},
      {ib, 39, kPfDamaged, "length word past the fill"},
      {ib, 49, kPfDamaged, "an index block named as data block"},
      {ib, 59, kPfDamaged, "block number 250"},
      {ib, 69, kPfResolveNoData, "a block that cannot be fetched"},
      {ib, 79, kPfDamaged, "negative length word"},
      {ib, 89, kPfOk, "an unpacked record"},
      {ib, 14, kPfDamaged, "an offset off the entry grid"},
      {ib, 99, kPfDamaged, "an offset at the fill"},
      {-1, 9, kPfDamaged, "no buffer"},
      {bc_lookup(h_, 1), 9, kPfDamaged, "a data block as index block"},
      {static_cast<std::int16_t>(bc_buffer_count()), 9, kPfDamaged, "past the pool"},
  };
  for (const Case& c : cases) {
    std::int16_t dbuf = -7;
    std::int16_t r = -7;
    EXPECT_EQ(pf_resolve(h_, c.ibuf, c.offset, &dbuf, &r), c.code) << c.rule;
    if (c.code != kPfOk) {
      EXPECT_EQ(r, -7) << c.rule;
    }
  }
  // The loop checks only the code of a success; here the sound entry's answers are checked too.
  // Its record was stored first, so it begins at kFirstRecord.
  std::int16_t dbuf = -7;
  std::int16_t r = -7;
  ASSERT_EQ(pf_resolve(h_, ib, 9, &dbuf, &r), kPfOk);
  EXPECT_EQ(dbuf, bc_lookup(h_, 1));
  EXPECT_EQ(r, kFirstRecord);
}

}  // namespace
