// Reading records by key and walking the index in key order: what comes back
// for packed, unpacked, missing and damaged records, the walk across empty
// blocks, and where a walk stops.
#include <gtest/gtest.h>

#include <array>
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

Key k(int n) { return Key{'r', 'e', 'c', static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 0}; }

constexpr Key kZeroKey{};

// A record of the largest size, with stretches the packer turns into runs.
Bytes big_record() {
  Bytes r(kMaxRecord);
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i % 100 < 90 ? i / 100 : i * 7);
  return r;
}

Bytes record_of(int n) {
  Bytes r(static_cast<std::size_t>(n), static_cast<std::uint8_t>(n));
  r.push_back('e');
  return r;
}

class Reading : public testkit::FileTest {
 protected:
  void SetUp() override {
    FileTest::SetUp();
    dest_.fill(0xAB);
  }
  bool dest_untouched() const {
    for (std::uint8_t b : dest_) {
      if (b != 0xAB) return false;
    }
    return true;
  }
  Bytes dest(std::int16_t len) const { return Bytes(dest_.begin(), dest_.begin() + len); }

  std::array<std::uint8_t, kMaxRecord + 16> dest_{};
};

TEST_F(Reading, ReadByKeyGivesTheRecordOrSaysWhyNot) {
  const Bytes small(300, 'a');
  const Bytes malformed{5, 0, 1, 'x', 10, 0x88, 0x13};  // one run at 5000: past any record
  const Bytes past_fill{0xF4, 0x01, 'a', 'b'};          // length word 500, two bytes follow
  std::vector<Block> f = testkit::index_chain({{
                                                  {k(1), 1, 1},  // packed
                                                  {k(2), 1, 2},  // stored unpacked
                                                  {k(3), 1, 3},  // packed, 2042 bytes
                                                  {k(4), 1, 4},  // malformed packed form
                                                  {k(5), 1, 9},  // slot past the slot count
                                                  {k(6), 1, 5},  // length word past the fill
                                                  {k(7), 9, 1},  // data block the file lacks
                                              }},
                                              2);
  f.push_back(testkit::data_block({testkit::stored_packed(small), testkit::stored_plain({'p', 'q'}),
                                   testkit::stored_packed(big_record()), malformed, past_fill}));
  open(f);

  struct Case {
    int key;
    std::int16_t len_in;
    std::int16_t code;
    std::int16_t len_out;  // also the number of bytes expected in dest
    const Bytes* bytes;    // nullptr: dest untouched
    const char* rule;
  };
  const Bytes big = big_record();
  const Case cases[] = {
      {1, 0, kPfOk, 300, &small, "a packed record is expanded"},
      {3, 7, kPfOk, kMaxRecord, &big, "the largest record; the length going in is ignored"},
      {1, -1, kPfOk, -1, nullptr, "length -1: the key exists, nothing read"},
      {7, -1, kPfOk, -1, nullptr, "length -1 touches no data block"},
      {8, -1, kPfNotThere, -1, nullptr, "length -1 of a missing key"},
      {8, 0, kPfNotThere, 0, nullptr, "a missing key is not there, not a failure"},
      {2, 0, kPfUnpacked, 0, nullptr, "a record stored unpacked is not expanded"},
      {4, 0, kPfBadPacked, 0, nullptr, "a malformed packed form is refused"},
      {5, 0, kPfDamaged, 0, nullptr, "a slot out of range"},
      {6, 0, kPfDamaged, 0, nullptr, "a length word past the fill"},
      {7, 0, kPfReadNoData, 0, nullptr, "a data block that cannot be fetched"},
  };
  for (const Case& c : cases) {
    dest_.fill(0xAB);
    std::int16_t len = c.len_in;
    const Key key = k(c.key);
    EXPECT_EQ(pf_read(h_, dest_.data(), &len, key.data()), c.code) << c.rule;
    EXPECT_EQ(len, c.len_out) << c.rule;
    if (c.bytes == nullptr) {
      EXPECT_TRUE(dest_untouched()) << c.rule;
    } else {
      EXPECT_EQ(dest(len), *c.bytes) << c.rule;
      EXPECT_EQ(dest_[static_cast<std::size_t>(len)], 0xAB) << c.rule << ": nothing past the record";
    }
  }
}

TEST_F(Reading, ReadThroughADamagedIndexIsDamageNotAbsence) {
  std::vector<Block> f = testkit::index_chain({{{k(1), 1, 1}}, {}}, 2);
  put_le16(&f[1][kOffNext], 1);  // the second block links to itself
  open(f);
  std::int16_t len = 0;
  const Key key = k(9);
  EXPECT_EQ(pf_read(h_, dest_.data(), &len, key.data()), kPfDamaged);
  len = -1;
  EXPECT_EQ(pf_read(h_, dest_.data(), &len, key.data()), kPfDamaged);
}

// Keys 10..60 spread over a chain with empty blocks at its head, between
// blocks and at its end; records in data block 7 (key 60's stored unpacked).
std::vector<Block> walk_file() {
  std::vector<std::vector<Entry>> idx = {
      {}, {{k(10), 7, 1}, {k(20), 7, 2}, {k(30), 7, 3}}, {}, {}, {{k(40), 7, 4}}, {{k(50), 7, 5}, {k(60), 7, 6}}, {}};
  std::vector<Block> f = testkit::index_chain(idx, 8);
  std::vector<Bytes> stored;
  for (int n = 10; n <= 50; n += 10) stored.push_back(testkit::stored_packed(record_of(n)));
  stored.push_back(testkit::stored_plain({'u', 'n'}));
  f.push_back(testkit::data_block(stored));
  return f;
}

TEST_F(Reading, WalkVisitsEveryKeyInOrderAcrossEmptyBlocks) {
  open(walk_file());
  for (bool keys_only : {true, false}) {
    Key key = kZeroKey;
    std::int16_t ibuf = -1;
    std::int16_t off = -1;
    std::vector<int> seen;
    for (int guard = 0; guard < 20; ++guard) {
      dest_.fill(0xAB);
      std::int16_t len = keys_only ? -1 : 0;
      const std::int16_t rc = pf_next(h_, dest_.data(), &len, key.data(), &ibuf, &off);
      if (rc == kPfNotThere) break;
      ASSERT_EQ(rc, kPfOk);
      const int n = key[3] << 8 | key[4];
      seen.push_back(n);
      EXPECT_EQ(key, k(n));
      if (keys_only) {
        EXPECT_EQ(len, -1);
        EXPECT_TRUE(dest_untouched());
      } else if (n == 60) {
        EXPECT_EQ(len, 0) << "an unpacked record comes back with length 0";
        EXPECT_TRUE(dest_untouched());
      } else {
        EXPECT_EQ(dest(len), record_of(n));
      }
    }
    EXPECT_EQ(seen, (std::vector<int>{10, 20, 30, 40, 50, 60})) << (keys_only ? "keys only" : "with records");
    // Off the end: 1, and the walk state stays on the last entry.
    const Key last = key;
    const std::int16_t last_buf = ibuf;
    const std::int16_t last_off = off;
    std::int16_t len = -1;
    EXPECT_EQ(pf_next(h_, dest_.data(), &len, key.data(), &ibuf, &off), kPfNotThere);
    EXPECT_EQ(key, last);
    EXPECT_EQ(ibuf, last_buf);
    EXPECT_EQ(off, last_off);
    EXPECT_EQ(last_buf, bc_lookup(h_, 5));
    EXPECT_EQ(last_off, 19);
  }
}

TEST_F(Reading, WalkStartsFromTheBeginningOrFromAKeyInTheIndex) {
  struct Case {
    const char* rule;
    std::vector<Block> file;
    Key start;
    std::int16_t code;
    int next_key;          // key reached when code is 0
    std::int16_t block;    // and its index block
    std::int16_t offset;
  } cases[] = {
      {"from zeros: the first entry, behind an empty block", walk_file(), kZeroKey, kPfOk, 10, 1, 9},
      {"from a key: the entry after it, across empty blocks", walk_file(), k(30), kPfOk, 40, 4, 9},
      {"from a key inside a block", walk_file(), k(50), kPfOk, 60, 5, 19},
      {"from a key not in the index: no starting point", walk_file(), k(35), kPfNoStart, 0, 0, 0},
      {"from the last key: nothing follows", walk_file(), k(60), kPfNotThere, 0, 0, 0},
      {"from zeros on an empty block 0 alone", testkit::index_chain({{}}, 1), kZeroKey, kPfNoStart, 0, 0, 0},
      {"from zeros on a chain of empty blocks", testkit::index_chain({{}, {}, {}}, 3), kZeroKey, kPfNoStart, 0, 0, 0},
  };
  for (const Case& c : cases) {
    open(c.file);
    Key key = c.start;
    std::int16_t ibuf = -1;
    std::int16_t off = -1;
    std::int16_t len = -1;
    EXPECT_EQ(pf_next(h_, dest_.data(), &len, key.data(), &ibuf, &off), c.code) << c.rule;
    if (c.code == kPfOk) {
      EXPECT_EQ(key, k(c.next_key)) << c.rule;
      EXPECT_EQ(ibuf, bc_lookup(h_, c.block)) << c.rule;
      EXPECT_EQ(off, c.offset) << c.rule;
    } else if (c.code == kPfNotThere) {
      EXPECT_EQ(key, c.start) << c.rule;
      EXPECT_EQ(off, -1) << c.rule;
    }
  }
}

TEST_F(Reading, WalkFromTheStartKeepsAFirstKeyOfSixSpaces) {
  // Six spaces are a key like any other; only the fill says a block is empty.
  const Key spaces{' ', ' ', ' ', ' ', ' ', ' '};
  open(testkit::index_chain({{}, {Entry{spaces, 1, 1}, Entry{k(1), 1, 2}}}, 2));
  Key key = kZeroKey;
  std::int16_t ibuf = -1;
  std::int16_t off = -1;
  std::int16_t len = -1;
  ASSERT_EQ(pf_next(h_, dest_.data(), &len, key.data(), &ibuf, &off), kPfOk);
  EXPECT_EQ(key, spaces);
  ASSERT_EQ(pf_next(h_, dest_.data(), &len, key.data(), &ibuf, &off), kPfOk);
  EXPECT_EQ(key, k(1));
}

TEST_F(Reading, WalkStopsOnFailedFetchesLoopsAndBadPositions) {
  auto linked = [](std::vector<std::vector<Entry>> idx, int from, std::int16_t to) {
    std::vector<Block> f = testkit::index_chain(idx, static_cast<std::int16_t>(idx.size()));
    put_le16(&f[static_cast<std::size_t>(from)][kOffNext], to);
    return f;
  };
  const Entry e10{k(10), 1, 1};
  struct Case {
    const char* rule;
    std::vector<Block> file;
    Key start;
    std::function<std::int16_t(std::int16_t)> ibuf;  // of the open handle; offset -1 searches
    std::int16_t offset;
    std::int16_t code;
  } cases[] = {
      {"first-entry walk: a link to a block that cannot be fetched", linked({{}}, 0, 7), kZeroKey, nullptr, -1,
       kPfNextNoIndex},
      {"stepping: a link to a block that cannot be fetched", linked({{e10}}, 0, 7), k(10), nullptr, -1,
       kPfNextNoIndex},
      {"first-entry walk: a loop of empty blocks", linked({{}, {}}, 1, 1), kZeroKey, nullptr, -1, kPfDamaged},
      {"stepping: a loop of empty blocks", linked({{e10}, {}, {}}, 2, 1), k(10), nullptr, -1, kPfDamaged},
      {"stepping: a link past the block numbers", linked({{e10}}, 0, 300), k(10), nullptr, -1, kPfDamaged},
      {"searching a damaged index is damage, not a missing start", linked({{e10}, {}}, 1, 1), k(99), nullptr, -1,
       kPfDamaged},
      {"a position off the entry grid", testkit::index_chain({{e10}}, 1), kZeroKey,
       [](std::int16_t h) { return bc_lookup(h, 0); }, 14, kPfDamaged},
      {"a position at the fill", testkit::index_chain({{e10}}, 1), kZeroKey,
       [](std::int16_t h) { return bc_lookup(h, 0); }, 19, kPfDamaged},
      {"a position in no buffer", testkit::index_chain({{e10}}, 1), kZeroKey, [](std::int16_t) { return -1; }, 9,
       kPfDamaged},
      {"a position in a buffer of no index block", testkit::index_chain({{e10}}, 1), kZeroKey,
       [](std::int16_t h) { return static_cast<std::int16_t>(bc_lookup(h, 0) + 1); }, 9, kPfDamaged},
  };
  for (const Case& c : cases) {
    open(c.file);
    Key key = c.start;
    std::int16_t ibuf = c.ibuf ? c.ibuf(h_) : -1;
    std::int16_t off = c.offset;
    std::int16_t len = -1;
    EXPECT_EQ(pf_next(h_, dest_.data(), &len, key.data(), &ibuf, &off), c.code) << c.rule;
  }
}

// A caller walks until 1; on an index whose keys fail to ascend (a chain
// looping back through blocks with entries, or keys out of order in a block)
// the walk must end in a failure instead of going round.
TEST_F(Reading, WalkEndsWhereKeysStopAscending) {
  struct Case {
    const char* rule;
    std::vector<std::vector<Entry>> blocks;
    int loop_from;  // block whose next link goes back to block 0; -1 none
    std::vector<int> keys_before_failure;
  } cases[] = {
      {"a chain looping back through a block with entries",
       {{{k(10), 1, 1}, {k(20), 1, 1}}, {}, {{k(30), 1, 1}}}, 2, {10, 20, 30}},
      {"keys out of order inside a block", {{{k(10), 1, 1}, {k(30), 1, 1}, {k(20), 1, 1}}}, -1, {10, 30}},
      {"a later block starting below the earlier one's last key", {{{k(10), 1, 1}, {k(30), 1, 1}}, {{k(20), 1, 1}}},
       -1, {10, 30}},
  };
  for (const Case& c : cases) {
    std::vector<Block> f = testkit::index_chain(c.blocks, static_cast<std::int16_t>(c.blocks.size()));
    if (c.loop_from >= 0) put_le16(&f[static_cast<std::size_t>(c.loop_from)][kOffNext], 0);
    open(f);
    Key key = kZeroKey;
    std::int16_t ibuf = -1;
    std::int16_t off = -1;
    std::vector<int> seen;
    std::int16_t rc = kPfOk;
    for (int guard = 0; guard < 50 && rc == kPfOk; ++guard) {
      std::int16_t len = -1;
      rc = pf_next(h_, dest_.data(), &len, key.data(), &ibuf, &off);
      if (rc == kPfOk) seen.push_back(key[3] << 8 | key[4]);
    }
    EXPECT_EQ(rc, kPfDamaged) << c.rule;
    EXPECT_EQ(seen, c.keys_before_failure) << c.rule;
  }
}

TEST_F(Reading, WalkReportsUnreadableAndDamagedRecordsAfterMoving) {
  std::vector<Block> f = testkit::index_chain({{{k(10), 9, 1}, {k(20), 1, 5}, {k(30), 1, 2}}}, 2);
  f.push_back(testkit::data_block({testkit::stored_packed(record_of(3)), Bytes{0xF4, 0x01, 'a'}}));
  open(f);
  Key key = kZeroKey;
  std::int16_t ibuf = -1;
  std::int16_t off = -1;
  std::int16_t len = 0;
  // The data block of key 10 is not in the file: -1017, but the walk has moved.
  EXPECT_EQ(pf_next(h_, dest_.data(), &len, key.data(), &ibuf, &off), kPfNextNoData);
  EXPECT_EQ(key, k(10));
  EXPECT_EQ(ibuf, bc_lookup(h_, 0));
  EXPECT_EQ(off, 9);
  // Key 20's slot is out of range, key 30's length word runs past the fill.
  for (int want : {20, 30}) {
    len = 0;
    EXPECT_EQ(pf_next(h_, dest_.data(), &len, key.data(), &ibuf, &off), kPfDamaged) << want;
    EXPECT_EQ(key, k(want));
  }
  EXPECT_TRUE(dest_untouched());
  len = 0;
  EXPECT_EQ(pf_next(h_, dest_.data(), &len, key.data(), &ibuf, &off), kPfNotThere);
}

}  // namespace
