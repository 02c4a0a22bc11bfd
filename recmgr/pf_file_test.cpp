// Opening, flushing and closing: the checks and their order, what loading
// pins and reserves, and that write-back writes exactly the dirty blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::Block;
using testkit::Entry;
using testkit::key;

class OpenClose : public ::testing::Test {
 protected:
  void SetUp() override {
    bc_set_allocator(nullptr, nullptr);
    bc_reset_pool();
    pf_init();
  }
  void TearDown() override {
    bc_set_allocator(nullptr, nullptr);
    bc_reset_pool();
  }
};

// A chain of `index` index blocks (0 .. index-1), then `data` empty data blocks.
std::vector<Block> chain_file(int index, int data) {
  std::vector<Block> blocks;
  for (int i = 0; i < index; ++i) {
    blocks.push_back(testkit::index_block({}, static_cast<std::int16_t>(i == 0 ? -1 : i - 1),
                                          static_cast<std::int16_t>(i + 1 < index ? i + 1 : -1),
                                          static_cast<std::int16_t>(i == 0 ? index + data : -1)));
  }
  for (int i = 0; i < data; ++i) blocks.push_back(testkit::data_block({}));
  return blocks;
}

std::string file_of(const std::vector<Block>& blocks, const std::string& name = "f.pnl") {
  const std::string path = testkit::temp_path(name);
  testkit::write_file(path, blocks);
  return path;
}

std::int16_t count_flag(std::uint8_t bc_header::*field, std::uint8_t value) {
  std::int16_t n = 0;
  for (std::int16_t i = 0; i < bc_buffer_count(); ++i) n += buffer_header(i)->*field == value;
  return n;
}

TEST_F(OpenClose, ArgumentChecksComeFirstAndInOrder) {
  const std::string missing = testkit::temp_path("missing.pnl");
  std::int16_t h = 77;
  EXPECT_EQ(pf_open(missing.c_str(), 'X', 'W', &h, -1), kPfBadShare);   // share before mode
  EXPECT_EQ(pf_open(missing.c_str(), 'Y', 'W', &h, -1), kPfBadMode);
  EXPECT_EQ(h, 77);                                                      // untouched so far
  const std::int16_t free_now = pf_countbuf('f');
  EXPECT_EQ(pf_open(missing.c_str(), 'N', 'R', &h, free_now + 1), kPfNoReserve);  // before opening
  EXPECT_EQ(h, 77);
  EXPECT_EQ(pf_open(missing.c_str(), 'N', 'U', &h, -1), kPfCannotOpen);
  EXPECT_EQ(h, -1);
}

TEST_F(OpenClose, DamagedOrShortFilesAreRefusedAndGivenUp) {
  Block typeT = testkit::index_block({}, -1, -1, 1);
  typeT[0] = 'T';
  Block prev = testkit::index_block({}, 0x00FF, -1, 1);  // prev link bytes FF 00
  Block count = testkit::index_block({}, -1, -1, 3);     // says 3 blocks, has 1
  Block fill = testkit::index_block({}, -1, -1, 1);
  put_le16(&fill[1], 14);                                 // not 9 + 10n
  const Block good = testkit::index_block({}, -1, -1, 2);
  Block bad_data = testkit::data_block({});
  put_le16(&bad_data[1], 2047);                           // fill past the slot table
  Block bad_type = testkit::data_block({});
  bad_type[0] = 'X';

  struct Case {
    const char* what;
    testkit::Bytes bytes;
  };
  auto bytes_of = [](const std::vector<Block>& bs) {
    testkit::Bytes out;
    for (const Block& b : bs) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  testkit::Bytes short_tail = bytes_of({good});
  short_tail.resize(2048 + 100, ' ');
  const std::vector<Case> cases = {
      {"empty file", {}},
      {"block 0 of type T", bytes_of({typeT})},
      {"prev link of block 0 not -1", bytes_of({prev})},
      {"block count differs from the file", bytes_of({count})},
      {"index fill not a whole number of entries", bytes_of({fill})},
      {"length not a multiple of the block size", short_tail},
      {"2047 bytes", testkit::Bytes(2047, 'I')},
      {"data block fill past its slot table", bytes_of({good, bad_data})},
      {"block of unknown type", bytes_of({good, bad_type})},
  };
  for (const Case& c : cases) {
    const std::string path = testkit::temp_path("damaged.pnl");
    testkit::write_bytes(path, c.bytes);
    std::int16_t h = -1;
    EXPECT_EQ(pf_open(path.c_str(), 'N', 'U', &h, -1), kPfBadFile) << c.what;
    // Given up: no block of it stays, and its table entry is free again.
    EXPECT_EQ(bc_lookup(h, 0), -1) << c.what;
    std::string p = path;
    std::int16_t got = 0;
    EXPECT_NE(bc_filetab(&p, &got, "get"), 0) << c.what;
    EXPECT_EQ(pf_countbuf('u'), 0) << c.what;
    EXPECT_EQ(testkit::read_bytes(path), c.bytes) << c.what;
  }
}

TEST_F(OpenClose, UpdateModePinsIndexBlocksAndSharesOneBufferForData) {
  const std::string path = file_of(chain_file(1, 30));
  std::int16_t h = -1;
  ASSERT_EQ(pf_open(path.c_str(), 'N', 'U', &h, -1), 0);
  EXPECT_EQ(pf_countbuf('u'), 1);  // block 0 pinned
  EXPECT_EQ(bc_lookup(h, 0), 0);
  EXPECT_EQ(bc_lookup(h, 30), 1);  // the data blocks went through buffer 1
  EXPECT_EQ(bc_lookup(h, 29), -1);
  // Every block has its block table entry.
  for (std::int16_t b = 0; b <= 30; ++b) {
    std::uint8_t type = 0;
    std::int16_t slots = -1, fill = -1;
    ASSERT_EQ(bc_blockinfo(h, b, &type, &slots, &fill), 0) << b;
    EXPECT_EQ(type, b == 0 ? 'I' : 'T');
    if (b > 0) {
      EXPECT_EQ(slots, 0);
      EXPECT_EQ(fill, 3);
    }
  }
  EXPECT_TRUE(pf_is_update(h));
  EXPECT_EQ(pf_close(&h, 'N'), 0);
}

TEST_F(OpenClose, ReadModeLoadsTheChainAndReservesAtLeastFour) {
  struct Case {
    int index;
    std::int16_t reserve;
    std::int16_t reserved_flags;  // buffers with reserve flag 'r' afterwards
    std::int16_t pinned;
  };
  const std::vector<Case> cases = {
      {1, 0, 4, 1},    // r is 0 at the end of the chain: raised to 4
      {2, 6, 6, 2},    // both chain blocks reserved, then four more
      {1, -1, 0, 1},   // no reservation at all
      {3, 2, 6, 3},    // two while loading, then raised to 4
  };
  for (const Case& c : cases) {
    pf_init();
    const std::string path = file_of(chain_file(c.index, 2));
    std::int16_t h = -1;
    ASSERT_EQ(pf_open(path.c_str(), 'N', 'R', &h, c.reserve), 0) << c.index << "/" << c.reserve;
    EXPECT_EQ(count_flag(&bc_header::reserve, kReserved), c.reserved_flags) << c.index << "/" << c.reserve;
    EXPECT_EQ(count_flag(&bc_header::pin, kYes), c.pinned);
    EXPECT_EQ(bc_lookup(h, static_cast<std::int16_t>(c.index)), -1);  // data blocks are not read
    EXPECT_FALSE(pf_is_update(h));
    EXPECT_EQ(pf_close(&h, 'N'), 0);
    EXPECT_EQ(count_flag(&bc_header::reserve, kReserved), 0);
  }
}

int g_chunk_calls = 0;
void* pool_of_23(std::size_t n) {
  // Chunk 0 gets 16 buffers, chunk 1 only 7: no further chunk is tried.
  if (n % kBufferBytes == 0 && n / kBufferBytes > 1) {
    ++g_chunk_calls;
    if (g_chunk_calls > 1 && n > 7 * kBufferBytes) return nullptr;
  }
  return std::malloc(n);
}

TEST_F(OpenClose, IndexLargerThanThePoolIsRefused) {
  bc_reset_pool();
  g_chunk_calls = 0;
  bc_set_allocator(pool_of_23, std::free);
  pf_init();
  ASSERT_EQ(bc_buffer_count(), 23);
  const std::string path = file_of(chain_file(40, 0));
  for (char mode : {'R', 'U'}) {
    std::int16_t h = -1;
    EXPECT_EQ(pf_open(path.c_str(), 'N', mode, &h, -1), kPfTooBig) << mode;
    EXPECT_EQ(pf_countbuf('u'), 0);
  }
}

TEST_F(OpenClose, MoreThan250BlocksIsRefused) {
  std::int16_t h = -1;
  const std::string ok = file_of(chain_file(1, 249));
  ASSERT_EQ(pf_open(ok.c_str(), 'N', 'U', &h, -1), 0);
  EXPECT_EQ(pf_close(&h, 'N'), 0);
  auto blocks = chain_file(1, 250);
  const std::string big = file_of(blocks);
  const auto before = testkit::read_bytes(big);
  EXPECT_EQ(pf_open(big.c_str(), 'N', 'U', &h, -1), kPfTooManyBlocks);
  EXPECT_EQ(testkit::read_bytes(big), before);
  // Nor is a whole file of more than 250 blocks written over one, or made.
  const auto small = testkit::read_bytes(ok);
  const std::string absent = ok + ".new";
  for (const std::string& target : {ok, absent}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(pf_replace(target.c_str(), before), kPfTooManyBlocks);
  }
  EXPECT_EQ(testkit::read_bytes(ok), small);
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(OpenClose, OpenFileTableHoldsFiveFiles) {
  std::vector<std::int16_t> handles;
  for (int i = 0; i < 5; ++i) {
    std::int16_t h = -1;
    ASSERT_EQ(pf_open(file_of(chain_file(1, 1)).c_str(), 'N', 'U', &h, -1), 0);
    handles.push_back(h);
  }
  std::int16_t h = -1;
  EXPECT_EQ(pf_open(file_of(chain_file(1, 1)).c_str(), 'N', 'U', &h, -1), kPfOpenTableFull);
  EXPECT_EQ(h, -1);
  for (std::int16_t& each : handles) EXPECT_EQ(pf_close(&each, 'N'), 0);
}

// Marks block `blk` of the open file changed, writing `mark` into its byte 100.
void change_block(std::int16_t h, std::int16_t blk, std::uint8_t mark, bool dirty = true) {
  std::int16_t b = -1;
  ASSERT_EQ(bc_get(h, blk, &b), 0);
  block_view(b).p[100] = mark;
  if (dirty) buffer_header(b)->dirty = kYes;
}

TEST_F(OpenClose, FlushAndCloseWriteExactlyTheDirtyBlocks) {
  const std::string path = file_of(chain_file(2, 2));
  std::int16_t h = -1;
  ASSERT_EQ(pf_open(path.c_str(), 'N', 'U', &h, -1), 0);
  change_block(h, 1, 'A');          // dirty index block
  change_block(h, 0, 'B', false);   // changed in memory only: never written
  ASSERT_EQ(pf_flush(h), 0);
  // A flush makes the checkpoint; the file itself is written when it closes.
  auto bytes = testkit::checkpoint(h);
  EXPECT_EQ(bytes[2048 + 100], 'A');
  EXPECT_EQ(testkit::read_bytes(path)[2048 + 100], ' ');
  EXPECT_EQ(bytes[100], ' ');
  EXPECT_EQ(buffer_header(bc_lookup(h, 1))->dirty, kNo);

  change_block(h, 3, 'C');          // a data block
  ASSERT_EQ(pf_close(&h, 'N'), 0);
  bytes = testkit::read_bytes(path);
  EXPECT_EQ(bytes[3 * 2048 + 100], 'C');
  EXPECT_EQ(bytes[100], ' ');
  EXPECT_EQ(bytes.size(), 4u * 2048);
  EXPECT_EQ(bc_lookup(h, 0), -1);  // given up
  EXPECT_EQ(pf_countbuf('u'), 0);
}

// The commit of a closing file reads the old contents of its blocks into
// buffers it borrows from the pool. Another open file loses nothing by it:
// its blocks, clean or changed, are where they were, with their bytes. The
// borrowed buffers come back cleared, holding no block and none of the old
// contents.
TEST_F(OpenClose, ACommitBorrowsOnlyBuffersNoOneNeedsAndGivesThemBackCleared) {
  const std::string a_path = file_of(chain_file(2, 12), "a.pnl");
  const std::string b_path = file_of(chain_file(2, 6), "b.pnl");
  std::int16_t a = -1;
  std::int16_t b = -1;
  ASSERT_EQ(pf_open(a_path.c_str(), 'N', 'U', &a, -1), 0);
  ASSERT_EQ(pf_open(b_path.c_str(), 'N', 'U', &b, -1), 0);
  for (std::int16_t blk = 2; blk < 14; ++blk) change_block(a, blk, static_cast<std::uint8_t>('a' + blk));
  change_block(b, 3, 'X');              // changed, not yet written
  change_block(b, 4, 'Y', false);       // clean (the byte only in memory)
  std::vector<std::pair<std::int16_t, std::int16_t>> b_held;  // (block, buffer)
  for (std::int16_t blk = 0; blk < 8; ++blk) {
    if (const std::int16_t n = bc_lookup(b, blk); n >= 0) b_held.emplace_back(blk, n);
  }
  ASSERT_GE(b_held.size(), 3u);

  ASSERT_EQ(pf_close(&a, 'N'), 0);
  const auto a_bytes = testkit::read_bytes(a_path);
  for (std::int16_t blk = 2; blk < 14; ++blk) EXPECT_EQ(a_bytes[blk * 2048 + 100], 'a' + blk) << blk;
  for (const auto& [blk, n] : b_held) {
    EXPECT_EQ(bc_lookup(b, blk), n) << "block " << blk;
  }
  EXPECT_EQ(block_view(bc_lookup(b, 3)).p[100], 'X');
  EXPECT_EQ(buffer_header(bc_lookup(b, 3))->dirty, kYes);
  EXPECT_EQ(block_view(bc_lookup(b, 4)).p[100], 'Y');
  for (std::int16_t n = 0; n < bc_buffer_count(); ++n) {
    if (buffer_header(n)->owner != -1) continue;
    const auto v = block_view(n);
    EXPECT_EQ(std::count(v.p + 2, v.p + v.size, ' '), v.size - 2) << "buffer " << n << " holds no block";
  }

  ASSERT_EQ(pf_close(&b, 'N'), 0);
  EXPECT_EQ(testkit::read_bytes(b_path)[3 * 2048 + 100], 'X');
}

TEST_F(OpenClose, AbandoningOrUnchangedCloseWritesNothing) {
  for (char letter : {'Y', 'N'}) {
    const std::string path = file_of(chain_file(1, 1));
    const auto before = testkit::read_bytes(path);
    std::int16_t h = -1;
    ASSERT_EQ(pf_open(path.c_str(), 'N', 'U', &h, -1), 0);
    if (letter == 'Y') change_block(h, 1, 'Z');
    EXPECT_EQ(pf_close(&h, letter), 0);
    EXPECT_EQ(testkit::read_bytes(path), before) << letter;
  }
}

TEST_F(OpenClose, DirtyBlockPastTheBlockCountIsNotWritten) {
  const std::string path = file_of(chain_file(1, 1));
  std::int16_t h = -1;
  ASSERT_EQ(pf_open(path.c_str(), 'N', 'U', &h, -1), 0);
  // A buffer claiming block 5 of the file, dirty: the count (2) stops write-back.
  const std::int16_t b = bc_victim(h);
  ASSERT_GE(b, 0);
  bc_header* hd = buffer_header(b);
  hd->owner = h;
  hd->block_no = 5;
  hd->dirty = kYes;
  ASSERT_EQ(bc_map(b, h, 5), 0);
  EXPECT_EQ(pf_flush(h), 0);
  EXPECT_EQ(testkit::checkpoint(h).size(), 2u * 2048);
  EXPECT_EQ(pf_close(&h, 'N'), 0);
  EXPECT_EQ(testkit::read_bytes(path).size(), 2u * 2048);
}

TEST_F(OpenClose, CreatedFileIsBlockZeroAlone) {
  const std::string path = testkit::temp_path("new.pnl");
  ASSERT_EQ(pf_create(path.c_str()), 0);
  const auto bytes = testkit::read_bytes(path);
  ASSERT_EQ(bytes.size(), 2048u);
  const testkit::Bytes head{'I', 9, 0, 1, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(testkit::Bytes(bytes.begin(), bytes.begin() + 9), head);
  for (std::size_t i = 9; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], ' ') << i;
  std::int16_t h = -1;
  ASSERT_EQ(pf_open(path.c_str(), 'N', 'U', &h, -1), 0);
  EXPECT_EQ(pf_close(&h, 'N'), 0);
}

TEST_F(OpenClose, CountBufKinds) {
  const std::int16_t total = pf_countbuf('t');
  EXPECT_EQ(total, bc_buffer_count());
  EXPECT_EQ(pf_countbuf('f'), total);
  EXPECT_EQ(pf_countbuf('u'), 0);
  EXPECT_EQ(pf_countbuf('x'), 0);
  const std::string path = file_of(chain_file(2, 0));
  std::int16_t h = -1;
  ASSERT_EQ(pf_open(path.c_str(), 'N', 'R', &h, 3), 0);  // 2 reserved while loading, then 4 more
  EXPECT_EQ(pf_countbuf('u'), 6);
  EXPECT_EQ(pf_countbuf('f'), total - 6);
  EXPECT_EQ(pf_close(&h, 'N'), 0);
  EXPECT_EQ(pf_countbuf('f'), total);
}

// A data block for the shared-record tests: slot count `slots`, the slots
// in `free_slots` free, every other one pointing at an empty record area.
Block slot_block(int slots, const std::set<int>& free_slots) {
  Block b = testkit::data_block({});
  put_le16(&b[testkit::kBlock - 2], static_cast<std::int16_t>(slots));
  for (int s = 1; s <= slots; ++s) {
    put_le16(&b[testkit::kBlock - 2 - 2 * s], free_slots.count(s) != 0 ? kFreeSlot : kFirstRecord);
  }
  return b;
}

// Index blocks 0 .. entries.size()-1 (chained), then the data blocks.
std::vector<Block> shared_file(const std::vector<std::vector<Entry>>& entries, const std::vector<Block>& data) {
  std::vector<Block> blocks =
      testkit::index_chain(entries, static_cast<std::int16_t>(entries.size() + data.size()));
  blocks.insert(blocks.end(), data.begin(), data.end());
  return blocks;
}

// The plain definition, read from the file's bytes: an entry of the chain
// (block 0 .. 249, slot 1 .. 1023) names a slot an earlier entry named, or
// one past the slot table of its data block, or a free one.
bool shares_reference(const std::vector<Block>& blocks) {
  std::set<std::pair<int, int>> named;
  for (const Block& b : blocks) {
    if (b[kOffType] != kIndexType) continue;
    for (int off = kFirstEntry; off < testkit::word(b, kOffFill); off += kEntrySize) {
      const int block = testkit::word(b, off + kEntryBlock);
      const int slot = testkit::word(b, off + kEntrySlot);
      if (block < 0 || block >= kMaxBlocks || slot < 1 || slot >= 1024) continue;
      if (!named.insert({block, slot}).second) return true;
      if (static_cast<std::size_t>(block) >= blocks.size()) continue;
      const Block& d = blocks[static_cast<std::size_t>(block)];
      if (d[kOffType] != kDataType) continue;
      if (slot > testkit::word(d, testkit::kBlock - 2)) return true;
      if (testkit::word(d, testkit::kBlock - 2 - 2 * slot) == kFreeSlot) return true;
    }
  }
  return false;
}

// Opens the file for update: whether the record manager found records
// shared (false when it could not open the file, which fails the test).
bool opened_shares(const std::vector<Block>& blocks) {
  std::int16_t h = -1;
  const std::string path = file_of(blocks, "shared.pnl");
  EXPECT_EQ(pf_open(path.c_str(), 'N', 'U', &h, -1), kPfOk);
  if (h < 0) return false;
  const bool shared = pf_shares_records(h);
  pf_close(&h, 'Y');
  return shared;
}

// Which entries make an index name a record twice (or name a slot holding
// none), whether the data block they name left the pool after opening (only
// the last one stays), at slot and block numbers on both sides of the
// boundaries of the marks opening keeps.
TEST_F(OpenClose, RecordsNamedTwiceOrFreeAreFound) {
  auto e = [](const char* k, int block, int slot) {
    return Entry{key(k), static_cast<std::int16_t>(block), static_cast<std::int16_t>(slot)};
  };
  const std::vector<Block> two = {slot_block(5, {3}), slot_block(700, {2, 640})};
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"every entry on its own live slot", {e("A", 1, 1), e("B", 1, 2), e("C", 2, 1), e("D", 2, 699)}, false},
      {"no entries", {}, false},
      {"two entries, one slot", {e("A", 1, 2), e("B", 2, 1), e("C", 1, 2)}, true},
      {"the same slot number in two blocks", {e("A", 1, 4), e("B", 2, 4)}, false},
      {"a free slot of a block that left the pool", {e("A", 1, 3)}, true},
      {"a free slot of the block still in the pool", {e("A", 2, 640)}, true},
      {"a free slot in the pool, named after a live one", {e("A", 2, 641), e("B", 2, 2)}, true},
      {"past the slot table", {e("A", 1, 6)}, true},
      {"the last slot of the table", {e("A", 1, 5), e("B", 2, 700)}, false},
      {"past a long slot table", {e("A", 2, 701)}, true},
      {"out of range, skipped", {e("A", 1, 0), e("B", 250, 1), e("C", 1, 1024), e("D", -1, 1), e("E", 1, 1)}, false},
      {"an index block named", {e("A", 0, 1), e("B", 0, 1)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Block> blocks = shared_file({c.entries}, two);
    ASSERT_EQ(shares_reference(blocks), c.shared) << "the case itself";
    EXPECT_EQ(opened_shares(blocks), c.shared);
  }
}

// What an opening marks is forgotten by the next: a file whose data block
// had its high slots free, then one whose index names those slots live.
TEST_F(OpenClose, MarksOfAnEarlierFileAreForgotten) {
  std::set<int> high;
  for (int s = 2; s <= 900; ++s) high.insert(s);
  std::vector<Block> data(70, slot_block(1, {}));
  data[68] = slot_block(900, high);
  data.push_back(slot_block(1, {}));  // keeps block 69 out of the pool
  EXPECT_FALSE(opened_shares(shared_file({{}}, data)));
  data[68] = slot_block(900, {});
  EXPECT_FALSE(opened_shares(shared_file({{{key("A"), 69, 899}, {key("B"), 69, 2}, {key("C"), 64, 1}}}, data)));
}

// Random files, opened one after another: sound indexes and indexes with one
// fault put in, over one or two index blocks and up to 70 data blocks, some
// with long slot tables. The answer is the plain definition's every time.
TEST_F(OpenClose, SharedRecordsAgreeWithThePlainDefinition) {
  std::mt19937 rng(0x5107);
  auto uniform = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int shared = 0;
  int sound = 0;
  for (int round = 0; round < 150; ++round) {
    const int index = uniform(1, 2);
    const int count = uniform(1, 70);
    std::vector<Block> data;
    std::vector<std::pair<int, int>> live;
    std::vector<std::pair<int, int>> free_slots;
    std::vector<int> slot_counts;
    for (int d = 0; d < count; ++d) {
      const int slots = uniform(0, 9) == 0 ? uniform(100, 1000) : uniform(0, 12);
      std::set<int> free_set;
      for (int s = 1; s <= slots; ++s) {
        if (uniform(0, 4) == 0) {
          free_set.insert(s);
          free_slots.push_back({index + d, s});
        } else {
          live.push_back({index + d, s});
        }
      }
      slot_counts.push_back(slots);
      data.push_back(slot_block(slots, free_set));
    }
    std::shuffle(live.begin(), live.end(), rng);
    std::vector<std::vector<Entry>> entries(static_cast<std::size_t>(index));
    const int n = std::min<int>(static_cast<int>(live.size()), uniform(0, 190 * index));  // an index block holds 203
    for (int i = 0; i < n; ++i) {
      entries[static_cast<std::size_t>(i % index)].push_back(
          {testkit::numbered("K", i), static_cast<std::int16_t>(live[static_cast<std::size_t>(i)].first),
           static_cast<std::int16_t>(live[static_cast<std::size_t>(i)].second)});
    }
    const int fault = uniform(0, 3);  // 0: none
    if (fault != 0 && n > 0) {
      auto& into = entries[static_cast<std::size_t>(uniform(0, index - 1))];
      const auto at = into.begin() + uniform(0, static_cast<int>(into.size()));
      std::pair<int, int> named = live[static_cast<std::size_t>(uniform(0, n - 1))];  // named twice
      if (fault == 2 && !free_slots.empty()) {
        named = free_slots[static_cast<std::size_t>(uniform(0, static_cast<int>(free_slots.size()) - 1))];
      }
      if (fault == 3) {
        const int d = uniform(0, count - 1);
        named = {index + d, slot_counts[static_cast<std::size_t>(d)] + 1};
      }
      into.insert(at, {key("ZZ"), static_cast<std::int16_t>(named.first), static_cast<std::int16_t>(named.second)});
    }
    const std::vector<Block> blocks = shared_file(entries, data);
    const bool expected = shares_reference(blocks);
    (expected ? shared : sound) += 1;
    ASSERT_EQ(opened_shares(blocks), expected) << "round " << round;
  }
  EXPECT_GT(shared, 20);
  EXPECT_GT(sound, 20);
}

}  // namespace
