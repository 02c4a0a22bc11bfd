// Access by location: locating a key, reaching packed, plain and table
// records in place or copying them out, refusing damaged records, the pinned
// list and its release, and table-entry groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::Block;
using testkit::Bytes;
using testkit::Key;

Key k(int n) { return Key{'a', 'c', 'c', static_cast<std::uint8_t>(n), 0, 0}; }

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

constexpr std::int16_t kUnset = -7;  // sentinel for outputs that must stay untouched

// Slots of the data block (block 1) of the fixture.
enum Slot : std::int16_t {
  kPacked = 1,
  kPlain,
  kTable,        // ids 1001, 1005, 1010, width 4
  kMalformed,    // packed form with a run far past any record
  kPlainLong,    // plain record whose count word runs past the fill
  kTableLong,    // table record whose entries run past the fill
  kNegative,     // length word -2
};

class Access : public ::testing::Test {
 protected:
  void SetUp() override {
    bc_set_allocator(nullptr, nullptr);
    bc_reset_pool();
    pf_init();
    pf_release();
    dest_.fill(0xAB);
    data_ = testkit::data_block({
        testkit::stored_packed(packed_),
        testkit::stored_plain(text("plain bytes")),
        testkit::stored_table(4, {{1001, text("aaaa")}, {1005, text("bbbb")}, {1010, text("cccc")}}),
        Bytes{5, 0, 1, 'x', 10, 0x88, 0x13},
        Bytes{0, 0, 0xF4, 0x01, 'x'},
        Bytes{0, 0, 200, 50, 1, 2},
        Bytes{0xFE, 0xFF},
    });
    std::vector<Block> f = testkit::index_chain({{{k(1), 1, kPacked}, {k(2), 1, kPlain}, {k(3), 1, kTable}}}, 2);
    f.push_back(data_);
    ASSERT_EQ(testkit::open_blocks(f, &h_), kPfOk);
  }
  void TearDown() override {
    pf_release();
    if (h_ >= 0) pf_close(&h_, 'Y');
    bc_reset_pool();
  }

  pf_request request(char mode, char kind, std::int16_t block, std::int16_t slot, std::int16_t id, bool dest,
                     char pin = 'n') {
    pf_request r{};
    r.handle = h_;
    r.mode = mode;
    r.kind = kind;
    r.block_no = block;
    r.slot_no = slot;
    r.dest = dest ? dest_.data() : nullptr;
    r.data = nullptr;
    r.length = kUnset;
    r.id = id;
    r.pin = pin;
    r.room = kUnset;
    return r;
  }
  std::int16_t record_at(std::int16_t slot) const { return testkit::word(data_, 2046 - 2 * slot); }
  std::int16_t fill() const { return testkit::word(data_, kOffFill); }
  bool dest_untouched() const {
    for (std::uint8_t b : dest_) {
      if (b != 0xAB) return false;
    }
    return true;
  }

  const Bytes packed_ = [] {
    Bytes r(300, 'p');
    for (int i = 0; i < 40; ++i) r[static_cast<std::size_t>(i * 7)] = static_cast<std::uint8_t>(i);
    return r;
  }();
  Block data_{};
  std::int16_t h_ = -1;
  std::array<std::uint8_t, kMaxRecord + 16> dest_{};
};

TEST_F(Access, ReachesPackedPlainAndTableRecords) {
  struct Case {
    const char* rule;
    char mode, kind;
    std::int16_t slot, id;
    bool dest;
    std::int16_t code;
    std::int16_t length;   // expected length output
    int data_at;           // block offset data must point at; -1: stays null
    std::int16_t room;
    Bytes copied;          // expected at the start of dest; empty: dest untouched
  };
  const std::int16_t plain = record_at(kPlain);
  const std::int16_t table = record_at(kTable);
  const Case cases[] = {
      {"packed: expanded whatever mode and kind say", 'a', 'r', kPacked, 1005, true, kPfOk, 300, -1, 0, packed_},
      {"packed, copy mode", 'c', 'n', kPacked, 0, true, kPfOk, 300, -1, 0, packed_},
      {"packed without a destination is refused", 'a', 'n', kPacked, 0, false, kPfBadPacked, kUnset, -1, 0, {}},
      {"plain, copied out", 'c', 'n', kPlain, 0, true, kPfOk, 11, -1, 0, text("plain bytes")},
      // room ends where the next record begins: the record's own bytes only
      {"plain, its address", 'a', 'n', kPlain, 0, false, kPfOk, 11, plain + 4,
       static_cast<std::int16_t>(record_at(kPlain + 1) - (plain + 4)), {}},
      {"table entry 1005 copied", 'c', 'r', kTable, 1005, true, kPfOk, kUnset, -1, 0, text("bbbb")},
      {"table entry 1001, the first", 'c', 'r', kTable, 1001, true, kPfOk, kUnset, -1, 0, text("aaaa")},
      {"table entry 1010, the last", 'c', 'r', kTable, 1010, true, kPfOk, kUnset, -1, 0, text("cccc")},
      {"table entry 1005, its address", 'a', 'r', kTable, 1005, false, kPfOk, kUnset, table + 4 + 6 + 2, 0, {}},
      {"no table entry 1006", 'c', 'r', kTable, 1006, true, kPfNotThere, kUnset, -1, 0, {}},
      {"a table record whole: address of offset 4, length count | width << 8", 'a', 'n', kTable, 0, false, kPfOk,
       3 | 4 << 8, table + 4, static_cast<std::int16_t>(record_at(kTable + 1) - (table + 4)), {}},
      // a damaged count is handed back, but room keeps the caller out of the next record
      {"a table whose count runs past the fill, its address", 'a', 'n', kTableLong, 0, false, kPfOk, 200 | 50 << 8,
       record_at(kTableLong) + 4, static_cast<std::int16_t>(record_at(kNegative) - (record_at(kTableLong) + 4)), {}},
      {"copying a table entry needs a destination", 'c', 'r', kTable, 1005, false, kPfNoDest, kUnset, -1, 0, {}},
      {"copying a plain record needs a destination", 'c', 'n', kPlain, 0, false, kPfNoDest, kUnset, -1, 0, {}},
      {"a malformed packed form", 'c', 'n', kMalformed, 0, true, kPfBadPacked, kUnset, -1, 0, {}},
      {"a plain count past the fill is not copied", 'c', 'n', kPlainLong, 0, true, kPfDamaged, kUnset, -1, 0, {}},
      {"table entries past the fill", 'c', 'r', kTableLong, 1, true, kPfDamaged, kUnset, -1, 0, {}},
      {"a negative length word", 'c', 'n', kNegative, 0, true, kPfDamaged, kUnset, -1, 0, {}},
      {"slot 0", 'c', 'n', 0, 0, true, kPfDamaged, kUnset, -1, 0, {}},
      {"a slot past the slot count", 'c', 'n', 99, 0, true, kPfDamaged, kUnset, -1, 0, {}},
  };
  for (const Case& c : cases) {
    dest_.fill(0xAB);
    pf_request req = request(c.mode, c.kind, 1, c.slot, c.id, c.dest);
    EXPECT_EQ(pf_access(&req), c.code) << c.rule;
    EXPECT_EQ(req.length, c.length) << c.rule;
    EXPECT_EQ(req.room, c.room) << c.rule;
    const std::uint8_t* base = block_view(bc_lookup(h_, 1)).p;
    EXPECT_EQ(req.data, c.data_at < 0 ? nullptr : base + c.data_at) << c.rule;
    if (c.copied.empty()) {
      EXPECT_TRUE(dest_untouched()) << c.rule;
    } else {
      EXPECT_EQ(Bytes(dest_.begin(), dest_.begin() + static_cast<std::ptrdiff_t>(c.copied.size())), c.copied)
          << c.rule;
      EXPECT_EQ(dest_[c.copied.size()], 0xAB) << c.rule << ": nothing past the data";
    }
  }
}

TEST_F(Access, RefusesBlocksThatAreNoDataBlocksOrCannotBeFetched) {
  struct Case {
    const char* rule;
    std::int16_t block;
    std::int16_t code;
  } cases[] = {
      {"an index block", 0, kPfDamaged},
      {"past the block numbers", 300, kPfDamaged},
      {"negative", -2, kPfDamaged},
      {"a block the file lacks", 9, kPfAccessNoBlock},
  };
  for (const Case& c : cases) {
    pf_request req = request('c', 'n', c.block, 1, 0, true, 'y');
    const pf_request before = req;
    EXPECT_EQ(pf_access(&req), c.code) << c.rule;
    EXPECT_EQ(req.data, before.data) << c.rule;
    EXPECT_EQ(req.length, before.length) << c.rule;
    EXPECT_EQ(pf_pinned_count(), 0) << c.rule << ": nothing pinned";
    EXPECT_TRUE(dest_untouched()) << c.rule;
  }
  EXPECT_EQ(buffer_header(bc_lookup(h_, 0))->pin, kYes) << "the index block stays pinned";
}

TEST_F(Access, PinsABufferOnceAndReleaseUnpinsIt) {
  pf_request req = request('a', 'r', 1, kTable, 1006, false, 'y');
  EXPECT_EQ(pf_access(&req), kPfNotThere);  // pinned even when no entry matches
  const std::int16_t b = bc_lookup(h_, 1);
  EXPECT_EQ(buffer_header(b)->pin, kYes);
  req = request('a', 'r', 1, kTable, 1005, false, 'y');
  EXPECT_EQ(pf_access(&req), kPfOk);
  EXPECT_EQ(pf_pinned_count(), 1) << "a buffer enters the list once";
  req = request('a', 'n', 1, kPlain, 0, false, 'n');
  EXPECT_EQ(pf_access(&req), kPfOk);
  EXPECT_EQ(pf_pinned_count(), 1);

  EXPECT_EQ(pf_release(), kPfOk);
  EXPECT_EQ(pf_pinned_count(), 0);
  EXPECT_EQ(buffer_header(b)->pin, kNo);
  EXPECT_EQ(buffer_header(bc_lookup(h_, 0))->pin, kYes) << "index blocks are not the list's";
}

TEST_F(Access, ReleaseLeavesABufferThatNowHoldsAnotherFilesBlock) {
  pf_request req = request('a', 'n', 1, kPlain, 0, false, 'y');
  ASSERT_EQ(pf_access(&req), kPfOk);
  const std::int16_t b = bc_lookup(h_, 1);
  ASSERT_EQ(pf_pinned_count(), 1);
  ASSERT_EQ(pf_close(&h_, 'Y'), kPfOk);
  h_ = -1;
  // A file of index blocks alone fills the buffers from 0 and pins them.
  std::vector<Block> f = testkit::index_chain({{}, {}, {}, {}}, 4);
  std::int16_t h2 = -1;
  ASSERT_EQ(testkit::open_blocks(f, &h2), kPfOk);
  ASSERT_EQ(buffer_header(b)->owner, h2);
  ASSERT_EQ(buffer_header(b)->pin, kYes);
  pf_release();
  EXPECT_EQ(buffer_header(b)->pin, kYes) << "another file's index block stays pinned";
  EXPECT_EQ(pf_pinned_count(), 0);
  pf_close(&h2, 'Y');
}

TEST_F(Access, LocateGivesTheEntrysBlockAndSlot) {
  std::int16_t block = kUnset;
  std::int16_t slot = kUnset;
  EXPECT_EQ(pf_locate(h_, &block, &slot, k(3).data()), kPfOk);
  EXPECT_EQ(block, 1);
  EXPECT_EQ(slot, kTable);
  block = kUnset;
  slot = kUnset;
  EXPECT_EQ(pf_locate(h_, &block, &slot, k(4).data()), kPfNotThere);
  EXPECT_EQ(block, kUnset);
  EXPECT_EQ(slot, kUnset);
  // A damaged index is said so, not taken for a missing key.
  block_view(bc_lookup(h_, 0)).set_word(kOffFill, 2047);
  EXPECT_EQ(pf_locate(h_, &block, &slot, k(3).data()), kPfDamaged);
  EXPECT_EQ(block, kUnset);
}

// pf_locate_next gives what pf_locate gives, key after key in ascending
// order with one cursor, on sound indexes and on damaged ones where a step
// from the last key found would answer otherwise than a search (keys out of
// order, a key twice, a later block ending below an earlier one), and when
// an add changes the index in the middle of the run.
TEST(LocateNext, AnswersAsLocateDoes) {
  using testkit::Entry;
  auto g = [](int i) { return testkit::numbered("G", i); };
  auto run = [&](int from, int to, std::vector<int> skip = {}) {
    std::vector<Entry> e;
    for (int i = from; i <= to; ++i) {
      if (std::find(skip.begin(), skip.end(), i) == skip.end()) e.push_back({g(i), 7, static_cast<std::int16_t>(i)});
    }
    return e;
  };
  struct Case {
    const char* why;
    std::vector<std::vector<Entry>> chain;
  };
  std::vector<Case> cases = {
      {"sound, two blocks, keys missing", {run(1, 20, {5, 6, 13}), run(21, 40, {30})}},
      {"a key out of order", {[&] {
         std::vector<Entry> e = run(1, 20, {9});
         e.insert(e.begin() + 3, Entry{g(9), 7, 99});
         return e;
       }()}},
      {"a key twice", {[&] {
         std::vector<Entry> e = run(1, 20);
         e.insert(e.begin() + 6, Entry{g(6), 7, 66});
         return e;
       }()}},
      {"a later block ends below an earlier one", {run(1, 20), run(10, 15), run(21, 30)}},
  };
  for (const Case& c : cases) {
    for (const bool add : {false, true}) {
      SCOPED_TRACE(std::string(c.why) + (add ? ", an add in the middle" : ""));
      pf_init();
      std::int16_t h = -1;
      ASSERT_EQ(testkit::open_blocks(testkit::index_chain(c.chain, static_cast<std::int16_t>(c.chain.size())), &h),
                kPfOk);
      pf_cursor cursor{};
      for (int q = 0; q <= 42; ++q) {
        if (add && q == 11) {
          const Bytes rec = text("added");
          ASSERT_EQ(pf_add(h, rec.data(), static_cast<std::int16_t>(rec.size()), testkit::key("G0010a").data(), 'c'),
                    kPfOk);
        }
        std::int16_t block = kUnset;
        std::int16_t slot = kUnset;
        const std::int16_t want = pf_locate(h, &block, &slot, g(q).data());
        std::int16_t nblock = kUnset;
        std::int16_t nslot = kUnset;
        EXPECT_EQ(pf_locate_next(h, &cursor, &nblock, &nslot, g(q).data()), want) << "key " << q;
        EXPECT_EQ(nblock, block) << "key " << q;
        EXPECT_EQ(nslot, slot) << "key " << q;
      }
      pf_close(&h, 'Y');
    }
  }
}

// pf_access_next gives what pf_locate and then pf_access give, record after
// record in ascending key order with one cursor (and for a key asked again
// or one below the last): on sound indexes (keys
// missing, the key after the last of a block being the first of the next),
// on damaged ones where a step from the last key found would answer
// otherwise than a search, for entries naming damaged or packed records, and
// when the index or the data block changes in the middle of the run.
TEST(AccessNext, AnswersAsLocateThenAccessDo) {
  using testkit::Entry;
  auto g = [](int i) { return testkit::numbered("G", i); };
  constexpr std::int16_t kBadSlot = 20;      // past the data block's slots
  constexpr std::int16_t kPackedSlot = 11;   // refused without a destination
  constexpr std::int16_t kPlainSlot = 12;
  auto slot_of = [](int i) {
    if (i == 9) return kBadSlot;
    if (i == 17) return kPackedSlot;
    if (i == 18) return kPlainSlot;
    return static_cast<std::int16_t>(i % 10 + 1);
  };
  // The data block follows the index blocks; entry 26 names a block no file
  // can have.
  auto run = [&](std::int16_t data, int from, int to, std::vector<int> skip = {}) {
    std::vector<Entry> e;
    for (int i = from; i <= to; ++i) {
      if (std::find(skip.begin(), skip.end(), i) != skip.end()) continue;
      e.push_back({g(i), i == 26 ? std::int16_t{300} : data, slot_of(i)});
    }
    return e;
  };
  struct Case {
    const char* why;
    std::vector<std::vector<Entry>> chain;  // entries name block `chain.size()`
  };
  std::vector<Case> cases = {
      {"sound, two blocks, keys missing", {run(2, 1, 20, {5, 6, 13}), run(2, 21, 40, {30})}},
      {"sound, three blocks, the last key of a block missing", {run(3, 1, 12), run(3, 14, 25), run(3, 26, 40)}},
      {"a key out of order", {[&] {
         std::vector<Entry> e = run(1, 1, 30, {9});
         e.insert(e.begin() + 3, Entry{g(9), 1, 3});
         return e;
       }()}},
      {"a key twice", {[&] {
         std::vector<Entry> e = run(1, 1, 30);
         e.insert(e.begin() + 6, Entry{g(6), 1, 4});
         return e;
       }()}},
      {"a later block ends below an earlier one", {run(3, 1, 20), run(3, 10, 15), run(3, 21, 30)}},
  };
  // What changes in the middle of the run: an add, or, behind the index's
  // back, the fill or type byte of block 0 (which the run starts in) or the
  // type byte of the last index block (which it ends in), or the data block.
  enum class Change { none, add, first_fill, first_type, last_type, data_type };
  for (const Case& c : cases) {
    for (const Change change :
         {Change::none, Change::add, Change::first_fill, Change::first_type, Change::last_type, Change::data_type}) {
      SCOPED_TRACE(std::string(c.why) + ", change " + std::to_string(static_cast<int>(change)));
      pf_init();
      const auto data_block = static_cast<std::int16_t>(c.chain.size());
      std::vector<Block> blocks = testkit::index_chain(c.chain, static_cast<std::int16_t>(data_block + 1));
      std::vector<Bytes> records;
      for (int s = 1; s <= 10; ++s) {
        records.push_back(testkit::stored_table(4, {{static_cast<std::int16_t>(s), text("tttt")}}));
      }
      records.push_back(testkit::stored_packed(text("packed packed packed")));
      records.push_back(testkit::stored_plain(text("plain")));
      blocks.push_back(testkit::data_block(records));
      std::int16_t h = -1;
      ASSERT_EQ(testkit::open_blocks(blocks, &h), kPfOk);
      // Ascending, but for a key asked twice and a step back.
      std::vector<int> asked;
      for (int q = 0; q <= 42; ++q) {
        asked.push_back(q);
        if (q == 25) asked.push_back(25);
        if (q == 33) asked.push_back(31);
      }
      pf_cursor cursor{};
      for (const int q : asked) {
        if (q == 16 && change == Change::add) {
          const Bytes rec = text("added");
          ASSERT_EQ(pf_add(h, rec.data(), static_cast<std::int16_t>(rec.size()), testkit::key("G0016a").data(), 'c'),
                    kPfOk);
        }
        if (q == 16 && change == Change::data_type) block_view(bc_lookup(h, data_block)).p[kOffType] = kIndexType;
        if (q == 30) {
          BlockView first = block_view(bc_lookup(h, 0));
          if (change == Change::first_fill) first.set_word(kOffFill, static_cast<std::int16_t>(first.fill() - 3));
          if (change == Change::first_type) first.p[kOffType] = kDataType;
          if (change == Change::last_type) {
            block_view(bc_lookup(h, static_cast<std::int16_t>(data_block - 1))).p[kOffType] = kDataType;
          }
        }
        auto request = [&](std::int16_t block, std::int16_t slot) {
          pf_request r{};
          r.handle = h;
          r.mode = 'a';
          r.kind = 'n';
          r.block_no = block;
          r.slot_no = slot;
          r.length = kUnset;
          r.pin = 'n';
          r.room = kUnset;
          return r;
        };
        std::int16_t block = kUnset;
        std::int16_t slot = kUnset;
        pf_request want = request(kUnset, kUnset);
        std::int16_t want_rc = pf_locate(h, &block, &slot, g(q).data());
        if (want_rc == kPfOk) {
          want = request(block, slot);
          want_rc = pf_access(&want);
        }
        pf_request got = request(kUnset, kUnset);
        EXPECT_EQ(pf_access_next(&got, &cursor, g(q).data()), want_rc) << "key " << q;
        EXPECT_EQ(got.block_no, want.block_no) << "key " << q;
        EXPECT_EQ(got.slot_no, want.slot_no) << "key " << q;
        EXPECT_EQ(got.data, want.data) << "key " << q;
        EXPECT_EQ(got.length, want.length) << "key " << q;
        EXPECT_EQ(got.room, want.room) << "key " << q;
      }
      pf_close(&h, 'Y');
    }
  }
}

TEST(Group, IdsShareTheTableRecordOfTheirGroup) {
  pf_init();
  struct Case {
    std::uint16_t id;
    std::int16_t width;
    std::int16_t group;
    const char* rule;
  } cases[] = {
      {1001, 54, 55, "18 entries of width 54 per group"},
      {1019, 54, 56, "1019 / 18"},
      {1997, 54, 110, "the last id of group 110"},
      {1998, 54, 111, "the first id of group 111"},
      {0, 54, 0, "id 0"},
      {17, 1, 0, "width 1: 1024 per group"},
      {2048, 1, 2, "width 1, id 2048"},
      {1001, 0, 0, "width 0 divides nothing"},
      {1001, -54, 0, "a negative width"},
      {1001, 2000, 0, "wider than half a block: no whole entry per group"},
  };
  for (const Case& c : cases) {
    const Key key{'f', 'l', 'd', 's', static_cast<std::uint8_t>(c.id & 0xFF), static_cast<std::uint8_t>(c.id >> 8)};
    const Key before = key;
    std::int16_t group = kUnset;
    EXPECT_EQ(pf_group(key.data(), c.width, &group), kPfOk) << c.rule;
    EXPECT_EQ(group, c.group) << c.rule;
    EXPECT_EQ(key, before) << c.rule;
  }
}

}  // namespace

// The extent the record manager hands out as room must be the lowest slot
// offset above the record, or the fill, for any number of slots: the words
// are taken several at a time, with the slots that do not fill a whole group
// and blocks of fewer slots than a group taken apart. The block lies alone
// on the heap, so that a read past either of its ends is caught by the
// address sanitizer.
TEST(Extent, IsTheLowestSlotOffsetAboveTheRecordOrTheFill) {
  constexpr std::int16_t kSize = 2048;
  // The most slots that leave room for a record of two bytes.
  const std::int16_t most = (kSize - 2 - kFirstRecord - 2) / 2;
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245U + 12345U;
    return static_cast<std::int16_t>((seed >> 8) & 0x7FFF);
  };
  for (const int count : {0, 1, 2, 5, 7, 8, 9, 12, 15, 16, 17, 23, 24, 25, 100, int{most}}) {
    const auto sc = static_cast<std::int16_t>(count);
    for (int round = 0; round < 40; ++round) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kSize), 0x20);
      BlockView v{bytes.data(), kSize};
      const auto lowest_slot = static_cast<std::int16_t>(kSize - 2 - 2 * sc);
      // The record's length word lies inside the record area, as
      // record_offset makes sure: r + 2 <= fill.
      const auto fill = static_cast<std::int16_t>(kFirstRecord + 2 + next() % (lowest_slot - kFirstRecord - 1));
      v.set_word(kOffFill, fill);
      v.set_word(static_cast<std::int16_t>(kSize - 2), sc);
      const auto r = static_cast<std::int16_t>(kFirstRecord + next() % (fill - kFirstRecord - 1));
      // Bytes below the slot words that would read as an offset just above
      // the record must not count.
      for (std::int16_t at = static_cast<std::int16_t>(lowest_slot - 16); at < lowest_slot; at += 2) {
        if (at >= kFirstRecord) v.set_word(at, static_cast<std::int16_t>(r + 1));
      }
      for (std::int16_t s = 1; s <= sc; ++s) {
        const std::int16_t pick = next() % 8;
        // Free slots, offsets below, at and above the record, past the fill
        // and negative ones.
        const std::int16_t o = pick == 0 ? kFreeSlot
                               : pick == 1 ? static_cast<std::int16_t>(-2 - next() % 100)
                               : pick == 2 ? static_cast<std::int16_t>(fill + next() % 50)
                                           : static_cast<std::int16_t>(kFirstRecord + next() % (fill - 1));
        v.set_slot(s, o);
      }
      std::int16_t end = fill;
      for (std::int16_t s = 1; s <= sc; ++s) {
        if (v.slot(s) > r) end = std::min(end, v.slot(s));
      }
      ASSERT_EQ(record_extent(v, r), end - r) << "slots " << sc << " round " << round;
    }
  }
}

// The structural checks of index and data blocks, written without
// divisions, against their plain definitions for every fill and slot count a
// block's words can hold near the limits.
TEST(BlockChecks, AgreeWithThePlainDefinitions) {
  constexpr std::int16_t kSize = 2048;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(kSize), 0x20);
  BlockView v{bytes.data(), kSize};
  bytes[kOffType] = kIndexType;
  for (std::int32_t f = -40; f <= kSize + 40; ++f) {
    v.set_word(kOffFill, static_cast<std::int16_t>(f));
    const bool plain = f >= kFirstEntry && f <= kSize - kFirstEntry && (f - kFirstEntry) % kEntrySize == 0;
    ASSERT_EQ(index_block_ok(v), plain) << "fill " << f;
  }
  bytes[kOffType] = kDataType;
  for (std::int32_t sc = -3; sc <= (kSize - 2 - kFirstRecord) / 2 + 3; ++sc) {
    v.set_word(static_cast<std::int16_t>(kSize - 2), static_cast<std::int16_t>(sc));
    for (const std::int32_t f : {2, 3, 4, kSize - 2 - 2 * sc - 1, kSize - 2 - 2 * sc, kSize - 2 - 2 * sc + 1}) {
      v.set_word(kOffFill, static_cast<std::int16_t>(f));
      const bool plain = sc >= 0 && sc <= (kSize - 2 - kFirstRecord) / 2 && f >= kFirstRecord && f <= kSize - 2 - 2 * sc;
      ASSERT_EQ(data_block_ok(v), plain) << "slots " << sc << " fill " << f;
    }
  }
}
