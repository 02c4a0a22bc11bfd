// Buffer pool: chunked allocation under a scripted allocator, buffer
// addressing and reset, pf_init, the block map and the block table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "blockcache/bc.h"
#include "common/ut.h"

namespace {

// A scripted allocator. The pool asks for three kinds of pieces, told apart by
// size: the block table, the block map and chunks of f buffers. Chunk j can
// hold at most caps[j] buffers (0 when caps is shorter); the pool asks for 16,
// 15, ... 1 buffers per chunk, so a refused 1-buffer request ends that chunk.
struct FakeAllocator {
  bool table_ok = true;
  bool map_ok = true;
  std::vector<int> caps;
  std::size_t chunk = 0;         // chunk the pool is asking for now
  std::vector<int> granted;      // buffers each tried chunk received
  int table_requests = 0;
  int live = 0;                  // pieces allocated and not yet freed
};
FakeAllocator g_fake;

void* fake_alloc(std::size_t n) {
  if (n == kBlockTableBytes) {
    ++g_fake.table_requests;
    if (!g_fake.table_ok) return nullptr;
  } else if (n == kBlockMapBytes) {
    if (!g_fake.map_ok) return nullptr;
  } else {
    const auto f = static_cast<int>(n / kBufferBytes);
    const int cap = g_fake.chunk < g_fake.caps.size() ? g_fake.caps[g_fake.chunk] : 0;
    if (f > cap) {
      if (f == 1) {
        g_fake.granted.push_back(0);
        ++g_fake.chunk;
      }
      return nullptr;
    }
    g_fake.granted.push_back(f);
    ++g_fake.chunk;
  }
  ++g_fake.live;
  return std::malloc(n);
}

void fake_free(void* p) {
  --g_fake.live;
  std::free(p);
}

class BcPool : public ::testing::Test {
 protected:
  void SetUp() override {
    bc_set_allocator(nullptr, nullptr);
    bc_reset_pool();
    g_fake = FakeAllocator{};
  }
  void TearDown() override {
    bc_reset_pool();
    bc_set_allocator(nullptr, nullptr);
  }
  static void use_fake(const FakeAllocator& plan) {
    g_fake = plan;
    bc_set_allocator(fake_alloc, fake_free);
  }
};

bc_buf* buf(std::int16_t n) {
  bc_buf* b = nullptr;
  std::int16_t size = 0;
  EXPECT_EQ(bc_buffer(n, &b, &size), kBcOk) << "buffer " << n;
  return b;
}

// Makes buffer n look as if block `block` of `handle` had been read into it.
void hold(std::int16_t n, std::int16_t handle, std::int16_t block, std::uint8_t type) {
  bc_buf* b = buf(n);
  b->data[0] = type;
  b->h.type = type;
  b->h.owner = handle;
  b->h.block_no = block;
}

// Gives buffer n the image of a data block with the given fill and slot count.
void data_block(std::int16_t n, std::int16_t fill, std::int16_t slots) {
  bc_buf* b = buf(n);
  b->data[0] = 'T';
  put_le16(b->data + 1, fill);
  put_le16(b->data + bc_block_size() - 2, slots);
}

struct ChunkCase {
  const char* rule;
  std::vector<int> caps;
  bool map_ok;
  std::vector<int> granted;  // buffers per tried chunk, in order
  std::int16_t count;
};

TEST_F(BcPool, ChunksAreTriedByTheChunkRules) {
  const ChunkCase cases[] = {
      {"every chunk full", {16, 16, 16, 16, 16}, true, {16, 16, 16, 16, 16}, 80},
      {"a short chunk 0 does not stop the loop", {10, 16, 16, 16, 16}, true, {10, 16, 16, 16, 16}, 74},
      {"an empty chunk 0 does not stop the loop", {0, 16, 16, 16, 16}, true, {0, 16, 16, 16, 16}, 64},
      {"a short chunk 1 ends the loop", {16, 7, 16, 16, 16}, true, {16, 7}, 23},
      {"an empty chunk 2 ends the loop", {16, 16, 0, 16, 16}, true, {16, 16, 0}, 32},
      {"block map in the last buffer after a short chunk", {16, 7, 16}, false, {16, 7}, 22},
      {"block map in the last buffer of a full pool", {16, 16, 16, 16, 16}, false, {16, 16, 16, 16, 16}, 79},
      {"block map in the last buffer of an empty chunk's pool", {16, 0}, false, {16, 0}, 15},
      {"block map takes the only buffer", {1, 0}, false, {1, 0}, 0},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.rule);
    bc_reset_pool();
    FakeAllocator plan;
    plan.caps = c.caps;
    plan.map_ok = c.map_ok;
    use_fake(plan);

    ASSERT_EQ(bc_buffer_count(), c.count);
    EXPECT_EQ(g_fake.granted, c.granted);

    // Every buffer is a whole, separate 2060-byte piece (the sanitizer reports
    // a buffer that runs past its chunk; overlapping buffers show as changed bytes).
    for (std::int16_t n = 0; n < c.count; ++n) std::memset(buf(n), n + 1, kBufferBytes);
    for (std::int16_t n = 0; n < c.count; ++n) {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(buf(n));
      for (std::size_t k = 0; k < kBufferBytes; ++k) ASSERT_EQ(bytes[k], n + 1) << "buffer " << n;
    }

    bc_buf* out = nullptr;
    std::int16_t size = -7;
    EXPECT_EQ(bc_buffer(c.count, &out, &size), kBcFail);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, -7);

    // The block map works, wherever it lives, and does not share bytes with a buffer.
    if (c.count > 0) {
      pf_init();
      hold(0, 3, 4, 'I');
      EXPECT_EQ(bc_map(0, 3, 4), kBcOk);
      const std::int16_t last = static_cast<std::int16_t>(c.count - 1);
      std::memset(buf(last)->data, 'x', sizeof buf(last)->data);
      EXPECT_EQ(bc_lookup(3, 4), 0);
    }

    // A second call uses the pool already there.
    const auto granted = g_fake.granted;
    EXPECT_EQ(bc_buffer_count(), c.count);
    EXPECT_EQ(g_fake.granted, granted);
    EXPECT_EQ(g_fake.table_requests, 1);

    bc_reset_pool();
    EXPECT_EQ(g_fake.live, 0) << "every piece is freed";
  }
}

TEST_F(BcPool, NoBlockTableLeavesThePoolAbsentAndTheNextCallRetries) {
  FakeAllocator plan;
  plan.table_ok = false;
  plan.caps = {16, 16, 16, 16, 16};
  use_fake(plan);

  bc_buf* out = nullptr;
  std::int16_t size = -7;
  EXPECT_EQ(bc_buffer(0, &out, &size), kBcFail);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, -7);
  EXPECT_TRUE(g_fake.granted.empty()) << "no chunk is tried without a block table";
  EXPECT_EQ(pf_init(), kBcOk);
  EXPECT_EQ(bc_buffer_count(), 0);
  EXPECT_GE(g_fake.table_requests, 3);
  EXPECT_EQ(g_fake.live, 0);

  // Everything that needs the pool fails quietly.
  EXPECT_EQ(bc_map(0, 3, 4), kBcFail);
  EXPECT_EQ(bc_lookup(3, 4), kBcFail);
  EXPECT_EQ(bc_map(-2, 3, 0), kBcFail);
  EXPECT_EQ(bc_blockinfo(3, 4, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(bc_victim(3), kBcNoVictim);
  EXPECT_EQ(bc_clear(0), kBcFail);

  g_fake.table_ok = true;
  EXPECT_EQ(bc_buffer(0, &out, &size), kBcOk);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(size, 2048);
  EXPECT_EQ(bc_buffer_count(), 80);
}

TEST_F(BcPool, NoBufferAndNoBlockMapLeavesThePoolAbsent) {
  FakeAllocator plan;
  plan.map_ok = false;  // and no chunk gets any buffer
  use_fake(plan);
  EXPECT_EQ(bc_buffer(0, nullptr, nullptr), kBcFail);
  EXPECT_EQ(g_fake.live, 0);
  EXPECT_EQ(bc_lookup(1, 1), kBcFail);
  EXPECT_EQ(bc_map(0, 1, 1), kBcFail);
  EXPECT_EQ(g_fake.table_requests, 3) << "each call tries again";
}

TEST_F(BcPool, BufferNumbersOutsideThePoolAreRefused) {
  pf_init();
  const std::int16_t count = bc_buffer_count();
  ASSERT_EQ(count, kMaxBuffers);
  for (const std::int16_t n : {std::int16_t{-1}, count, std::int16_t{255}, std::int16_t{-32768}}) {
    bc_buf* out = nullptr;
    std::int16_t size = -7;
    EXPECT_EQ(bc_buffer(n, &out, &size), kBcFail) << n;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(size, -7);
    EXPECT_EQ(bc_clear(n), kBcFail) << n;
  }
  bc_buf* first = nullptr;
  bc_buf* last = nullptr;
  std::int16_t size = 0;
  EXPECT_EQ(bc_buffer(0, &first, &size), kBcOk);
  EXPECT_EQ(size, bc_block_size());
  EXPECT_EQ(bc_buffer(static_cast<std::int16_t>(count - 1), &last, &size), kBcOk);
  EXPECT_NE(first, last);
}

TEST_F(BcPool, InitClearsEveryBufferTheCounterAndTheFileTable) {
  pf_init();
  // Leave traces everywhere, then start again.
  for (std::int16_t n = 0; n < bc_buffer_count(); ++n) {
    bc_buf* b = buf(n);
    std::memset(b, 'q', kBufferBytes);
  }
  bc_set_use_counter(500);
  std::string path = "/some/file";
  std::int16_t handle = 9;
  ASSERT_EQ(bc_filetab(&path, &handle, "put"), kBcOk);

  EXPECT_EQ(pf_init(), kBcOk);
  EXPECT_EQ(bc_use_counter(), 0);
  EXPECT_EQ(bc_filetab(&path, &handle, "get"), kBcFail);
  for (std::int16_t n = 0; n < bc_buffer_count(); ++n) {
    SCOPED_TRACE(n);
    const bc_buf* b = buf(n);
    EXPECT_EQ(b->h.owner, -1);
    EXPECT_EQ(b->h.dirty, kNo);
    EXPECT_EQ(b->h.pin, kNo);
    EXPECT_EQ(b->h.reserve, kSpace);
    EXPECT_EQ(b->h.type, kSpace);
    EXPECT_EQ(b->h.block_no, 0);
    EXPECT_EQ(b->h.use_stamp, 0);
    EXPECT_EQ(b->data[0], 0);
    EXPECT_EQ(b->data[1], 0);
    for (std::size_t k = 2; k < sizeof b->data; ++k) ASSERT_EQ(b->data[k], kSpace) << k;
  }
}

TEST_F(BcPool, ClearResetsHeaderAndBytesButNotTheNeighbours) {
  pf_init();
  for (const std::int16_t n : {std::int16_t{4}, std::int16_t{5}, std::int16_t{6}}) {
    bc_buf* b = buf(n);
    std::memset(b, 'q', kBufferBytes);
    b->h.owner = 7;
    b->h.block_no = 12;
    b->h.use_stamp = 99;
  }
  EXPECT_EQ(bc_clear(5), kBcOk);
  const bc_buf* b = buf(5);
  EXPECT_EQ(b->h.dirty, kNo);
  EXPECT_EQ(b->h.type, kSpace);
  EXPECT_EQ(b->h.owner, -1);
  EXPECT_EQ(b->h.pin, kNo);
  EXPECT_EQ(b->h.block_no, 0);
  EXPECT_EQ(b->h.use_stamp, 0);
  EXPECT_EQ(b->h.reserve, kSpace);
  for (std::size_t k = 0; k < sizeof b->data; ++k) ASSERT_EQ(b->data[k], kSpace) << k;
  EXPECT_EQ(buf(4)->spare, 'q');
  EXPECT_EQ(buf(4)->h.owner, 7);
  EXPECT_EQ(buf(6)->h.dirty, 'q');
  EXPECT_EQ(buf(6)->h.use_stamp, 99);
}

// A commit of file 5 borrows only buffers whose bytes nothing needs: free
// ones and file 5's clean ones, never a changed, pinned or reserved buffer
// nor another file's. A lent buffer holds no block any more (so nothing
// looks it up); the others are untouched. Lending stops at `want`, and with
// no pool there is nothing to lend and none is made.
TEST_F(BcPool, LendingTakesOnlyBuffersWhoseBytesNothingNeeds) {
  use_fake({});
  EXPECT_EQ(bc_lend(5, kMaxBuffers, nullptr, nullptr), 0);
  EXPECT_EQ(g_fake.table_requests, 0) << "no pool is made to lend from";
  bc_set_allocator(nullptr, nullptr);
  pf_init();
  const std::int16_t count = bc_buffer_count();
  // Every buffer held by file 9 (clean) first, so that only the states set
  // below are lendable.
  for (std::int16_t n = 0; n < count; ++n) hold(n, 9, n, 'T');
  struct State {
    const char* what;
    std::int16_t n;
    std::int16_t owner;
    std::uint8_t dirty, pin, reserve;
    bool lent;
  };
  const State states[] = {
      {"free", 2, -1, kNo, kNo, kSpace, true},
      {"the file's clean block", 4, 5, kNo, kNo, kSpace, true},
      {"the file's changed block", 6, 5, kYes, kNo, kSpace, false},
      {"the file's pinned block", 8, 5, kNo, kYes, kSpace, false},
      {"reserved for the file", 10, 5, kNo, kNo, kReserved, false},
      {"free but reserved", 12, -1, kNo, kNo, kReserved, false},
      {"another file's clean block", 14, 9, kNo, kNo, kSpace, false},
      {"the file's clean index block", 16, 5, kNo, kNo, kSpace, true},
  };
  for (const State& st : states) {
    hold(st.n, st.owner, static_cast<std::int16_t>(st.n + 100), st.n == 16 ? 'I' : 'T');
    bc_buf* b = buf(st.n);
    b->h.dirty = st.dirty;
    b->h.reserve = st.reserve;
    b->h.pin = kNo;
    if (st.pin == kYes) {
      ASSERT_EQ(bc_pin(st.n), kBcOk);
    }
    if (st.owner >= 0) {
      ASSERT_EQ(bc_map(st.n, st.owner, static_cast<std::int16_t>(st.n + 100)), kBcOk);
    }
  }
  const std::uint32_t epoch = bc_index_epoch();
  std::int16_t lent[kMaxBuffers];
  std::uint8_t* bytes[kMaxBuffers];
  const std::int16_t given = bc_lend(5, kMaxBuffers, lent, bytes);
  std::vector<std::int16_t> want;
  for (const State& st : states) {
    if (st.lent) want.push_back(st.n);
  }
  EXPECT_EQ(std::vector<std::int16_t>(lent, lent + given), want);
  for (std::int16_t k = 0; k < given; ++k) EXPECT_EQ(bytes[k], buf(lent[k])->data);
  EXPECT_NE(bc_index_epoch(), epoch) << "an index block was given up";
  for (const State& st : states) {
    SCOPED_TRACE(st.what);
    const bc_header& h = buf(st.n)->h;
    if (st.lent) {
      EXPECT_EQ(h.owner, -1);
      EXPECT_EQ(h.use_stamp, 0);
      EXPECT_EQ(bc_lookup(5, static_cast<std::int16_t>(st.n + 100)), kBcFail);
    } else {
      EXPECT_EQ(h.owner, st.owner);
      EXPECT_EQ(h.dirty, st.dirty);
      EXPECT_EQ(h.pin, st.pin);
      if (st.owner >= 0) {
        EXPECT_EQ(bc_lookup(st.owner, static_cast<std::int16_t>(st.n + 100)), st.n);
      }
    }
  }
  EXPECT_TRUE(bc_pins_in_step());
  // At most `want`, from the lowest buffer on.
  for (const State& st : states) {
    if (st.lent) hold(st.n, 5, st.n, 'T');
  }
  EXPECT_EQ(bc_lend(5, 2, lent, bytes), 2);
  EXPECT_EQ(lent[0], 2);
  EXPECT_EQ(lent[1], 4);
  EXPECT_EQ(buf(16)->h.owner, 5);
}

TEST_F(BcPool, LookUpChecksTheBufferHeader) {
  pf_init();
  hold(3, 5, 7, 'I');
  ASSERT_EQ(bc_map(3, 5, 7), kBcOk);
  EXPECT_EQ(bc_lookup(5, 7), 3);
  EXPECT_EQ(bc_map(-1, 5, 7), 3);
  EXPECT_EQ(bc_lookup(5, 8), kBcFail) << "block never recorded";
  EXPECT_EQ(bc_lookup(6, 7), kBcFail) << "another file";

  // The buffer went on to hold another block: the old entry no longer matches.
  hold(3, 5, 9, 'I');
  EXPECT_EQ(bc_lookup(5, 7), kBcFail);
  hold(3, 5, 7, 'I');
  EXPECT_EQ(bc_clear(3), kBcOk);
  EXPECT_EQ(bc_lookup(5, 7), kBcFail) << "after a clear";

  // A set alone, without the header, is not enough.
  EXPECT_EQ(bc_map(10, 5, 20), kBcOk);
  EXPECT_EQ(bc_lookup(5, 20), kBcFail);
}

TEST_F(BcPool, BadBlockOrBufferIsRefusedWithoutTakingASlot) {
  pf_init();
  const std::int16_t count = bc_buffer_count();
  struct Case {
    std::int16_t mode, block;
  } cases[] = {
      {0, kMaxBlocks}, {0, -1}, {0, 32767}, {0, -32768},   // block out of range
      {count, 1}, {255, 1}, {300, 1},                      // not a buffer
      {-1, kMaxBlocks}, {-1, -1},                          // look-up out of range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " block " << c.block);
    EXPECT_EQ(bc_map(c.mode, 40, c.block), kBcFail);
    EXPECT_EQ(bc_map(-2, 40, 0), kBcFail) << "no slot was taken";
  }
  // All five slots are still free.
  for (std::int16_t h = 1; h <= kMapSlots; ++h) EXPECT_EQ(bc_map(0, h, 0), kBcOk) << h;
}

TEST_F(BcPool, LookUpAndReleaseTakeNoSlot) {
  pf_init();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(bc_lookup(static_cast<std::int16_t>(100 + i), 0), kBcFail);
    EXPECT_EQ(bc_map(-2, static_cast<std::int16_t>(100 + i), 0), kBcFail);
  }
  for (std::int16_t h = 1; h <= kMapSlots; ++h) EXPECT_EQ(bc_map(0, h, 0), kBcOk) << h;
}

TEST_F(BcPool, SixthFileGetsNoSlotUntilOneIsReleased) {
  pf_init();
  for (std::int16_t h = 1; h <= kMapSlots; ++h) {
    data_block(h, 50, 2);
    hold(h, h, 3, 'T');
    ASSERT_EQ(bc_map(h, h, 3), kBcOk) << h;
  }
  hold(6, 6, 3, 'T');
  EXPECT_EQ(bc_map(6, 6, 3), kBcFail);
  EXPECT_EQ(bc_lookup(6, 3), kBcFail);
  EXPECT_EQ(bc_blockinfo(6, 3, nullptr, nullptr, nullptr), 1);

  // Release: map entries 255 (look-up fails though the header still matches),
  // block table entries zero, slot free for another file.
  EXPECT_EQ(bc_map(-2, 2, 0), kBcOk);
  EXPECT_EQ(bc_lookup(2, 3), kBcFail);
  EXPECT_EQ(bc_blockinfo(2, 3, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(bc_map(-2, 2, 0), kBcFail) << "already released";
  EXPECT_EQ(bc_map(6, 6, 3), kBcOk);
  EXPECT_EQ(bc_lookup(6, 3), 6);
  EXPECT_EQ(bc_lookup(1, 3), 1) << "other files keep their entries";

  // The slot taken over carries nothing of the released file.
  for (std::int16_t b = 0; b < kMaxBlocks; ++b) {
    if (b != 3) {
      ASSERT_EQ(bc_blockinfo(6, b, nullptr, nullptr, nullptr), 1) << b;
    }
  }
  // Any mode below -1 releases.
  EXPECT_EQ(bc_map(-100, 6, 0), kBcOk);
  EXPECT_EQ(bc_lookup(6, 3), kBcFail);
}

// Pools of every shape the dirty searches must handle: short chunks, the
// block map in the last buffer, counts that are no multiple of eight.
struct PoolShape {
  std::vector<int> caps;
  bool map_ok;
};
const PoolShape kPoolShapes[] = {{{16, 16, 16, 16, 16}, true}, {{10, 16, 16, 16, 16}, true}, {{16, 7}, true},
                                 {{16, 16, 16, 16, 16}, false}, {{16, 7, 16}, false},      {{16, 0}, false},
                                 {{1, 0}, false},               {{3, 0}, true}};
// Owners the random headers are given, and the handles searched for: the
// handle's bytes also stand in the dirty flag's and the type letter's places.
const std::int16_t kDirtyOwners[] = {1, 2, -1, 0x79, 0x7900, 0x0179};

// Gives every buffer random dirty flag, owner, type letter and pin flag, with
// few dirty buffers in some rounds and many in others.
void random_headers(std::mt19937* rng, std::int16_t count) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(*rng); };
  const std::uint8_t flags[] = {kYes, kNo, 'Y', 0, kReserved};
  const int dirty_in = pick(1, 10);
  for (std::int16_t n = 0; n < count; ++n) {
    bc_header& h = buf(n)->h;
    h.dirty = pick(1, 10) <= dirty_in ? kYes : flags[pick(1, 4)];
    h.owner = kDirtyOwners[pick(0, 5)];
    h.type = static_cast<std::uint8_t>(pick(0, 3) == 0 ? kYes : pick(0, 255));
    h.pin = static_cast<std::uint8_t>(pick(0, 255));
  }
}

// Makes a pool of the given shape through the scripted allocator.
std::int16_t shaped_pool(const PoolShape& shape) {
  bc_reset_pool();
  FakeAllocator plan;
  plan.caps = shape.caps;
  plan.map_ok = shape.map_ok;
  g_fake = plan;
  bc_set_allocator(fake_alloc, fake_free);
  return bc_buffer_count();
}

// The dirty search and the dirty set read eight headers at once where they
// can. On pools of every shape, under random headers, the search finds from
// every start, and the set holds, what the plain pass over the headers
// finds: the dirty flag and the owner decide, whatever the type letter and
// the other bytes hold.
TEST_F(BcPool, DirtySearchesAreThePlainPassOnEveryPoolShape) {
  std::mt19937 rng(0xd1e7);
  int found = 0;
  int in_sets = 0;
  for (const PoolShape& shape : kPoolShapes) {
    const std::int16_t count = shaped_pool(shape);
    for (int round = 0; round < 40; ++round) {
      random_headers(&rng, count);
      for (const std::int16_t handle : kDirtyOwners) {
        for (int from = -3; from <= count + 2; ++from) {
          const auto f = static_cast<std::int16_t>(from);
          const std::int16_t expect = bc_next_dirty_scan(handle, f);
          ASSERT_EQ(bc_next_dirty(handle, f), expect)
              << "count " << count << " round " << round << " handle " << handle << " from " << from;
          found += expect >= 0;
        }
        // The set in one pass: what the plain pass finds from 0 and from
        // each answer plus one, and nothing past the count.
        bc_buffer_set expect{};
        for (std::int16_t b = bc_next_dirty_scan(handle, 0); b >= 0;
             b = bc_next_dirty_scan(handle, static_cast<std::int16_t>(b + 1))) {
          expect.words[b / 64] |= std::uint64_t{1} << (b % 64);
          ++in_sets;
        }
        bc_buffer_set got;
        std::memset(&got, 0xA5, sizeof got);  // every word must be written
        bc_dirty_set(handle, &got);
        for (std::size_t w = 0; w < std::size(got.words); ++w) {
          ASSERT_EQ(got.words[w], expect.words[w])
              << "count " << count << " round " << round << " handle " << handle << " word " << w;
        }
      }
    }
  }
  EXPECT_GT(found, 10000);
  EXPECT_GT(in_sets, 5000);
  bc_reset_pool();
  bc_set_allocator(nullptr, nullptr);
  EXPECT_EQ(bc_next_dirty(1, 0), -1) << "a pool made by the scan itself holds nothing changed";
  bc_reset_pool();
  bc_buffer_set none;
  std::memset(&none, 0xA5, sizeof none);
  bc_dirty_set(1, &none);
  for (const std::uint64_t w : none.words) EXPECT_EQ(w, 0u) << "a pool made by the dirty set holds nothing changed";
  EXPECT_EQ(bc_buffer_count(), kMaxBuffers);
}

// A look-up goes straight to the map row of the file looked up last, and
// searches the slots only for another file. Over random runs of sets,
// look-ups, releases, header changes and clears for six files (one more than
// there are slots) and a handle that can own none, both look-up forms answer
// what the map entries set since the file took its slot and the headers say.
TEST_F(BcPool, LookUpsAnswerWhatTheMapAndTheHeadersSayOverRandomRuns) {
  pf_init();
  const std::int16_t count = bc_buffer_count();
  std::mt19937 rng(0x51075);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  constexpr std::int16_t kFiles = 7;  // handles 1 .. 6, and -1 as handle 0
  auto handle_of = [](int f) { return static_cast<std::int16_t>(f == 0 ? -1 : f); };
  std::vector<bool> has_slot(kFiles, false);
  std::vector<std::vector<int>> entry(kFiles, std::vector<int>(kMaxBlocks, -1));  // buffer set, or -1
  int slots_used = 0;
  int found = 0;
  for (int step = 0; step < 60000; ++step) {
    // Mostly one file at a time, as a run does, with now and then another.
    const int f = pick(0, 9) < 7 ? (step / 500) % kFiles : pick(0, kFiles - 1);
    const std::int16_t h = handle_of(f);
    const auto block = static_cast<std::int16_t>(pick(0, 19) == 0 ? pick(-3, kMaxBlocks + 3) : pick(0, 12));
    const bool in_range = block >= 0 && block < kMaxBlocks;
    const auto n = static_cast<std::int16_t>(pick(0, count - 1));
    const int op = pick(0, 999);
    if (op < 250) {  // a block read into a buffer: the header, then the map
      if (in_range && pick(0, 3) != 0) hold(n, h, block, 'D');
      bool may = in_range && h != -1 && (has_slot[f] || slots_used < kMapSlots);
      ASSERT_EQ(bc_map(n, h, block), may ? kBcOk : kBcFail) << "step " << step;
      if (may) {
        if (!has_slot[f]) {
          has_slot[f] = true;
          ++slots_used;
          std::fill(entry[f].begin(), entry[f].end(), -1);
        }
        entry[f][static_cast<std::size_t>(block)] = n;
      }
    } else if (op < 260) {
      ASSERT_EQ(bc_map(-2, h, 0), has_slot[f] ? kBcOk : kBcFail) << "step " << step;
      if (has_slot[f]) {
        has_slot[f] = false;
        --slots_used;
      }
    } else if (op < 300) {  // the buffer goes on to hold something else
      hold(n, handle_of(pick(0, kFiles - 1)), static_cast<std::int16_t>(pick(0, 12)), 'D');
    } else if (op < 310) {
      ASSERT_EQ(bc_clear(n), kBcOk);
    } else {
      std::int16_t expect = kBcFail;
      if (in_range && has_slot[f]) {
        const int e = entry[f][static_cast<std::size_t>(block)];
        if (e >= 0 && buf(static_cast<std::int16_t>(e))->h.owner == h && buf(static_cast<std::int16_t>(e))->h.block_no == block) {
          expect = static_cast<std::int16_t>(e);
        }
      }
      ASSERT_EQ(bc_lookup(h, block), expect) << "step " << step << " handle " << h << " block " << block;
      ASSERT_EQ(bc_map(-1, h, block), expect) << "step " << step << " handle " << h << " block " << block;
      found += expect >= 0;
    }
  }
  EXPECT_GT(found, 1000);
}

TEST_F(BcPool, SetCopiesSlotCountAndFillOnlyFromDataBlocks) {
  pf_init();
  data_block(0, 120, 4);
  hold(0, 8, 11, 'T');
  ASSERT_EQ(bc_map(0, 8, 11), kBcOk);
  std::uint8_t type = 0;
  std::int16_t slots = 0;
  std::int16_t fill = 0;
  ASSERT_EQ(bc_blockinfo(8, 11, &type, &slots, &fill), 0);
  EXPECT_EQ(type, 'T');
  EXPECT_EQ(slots, 4);
  EXPECT_EQ(fill, 120);

  // The same block now reads as an index block: only the letter changes.
  bc_buf* b = buf(0);
  b->data[0] = 'I';
  put_le16(b->data + 1, 9);
  put_le16(b->data + bc_block_size() - 2, 0x2020);
  ASSERT_EQ(bc_map(0, 8, 11), kBcOk);
  ASSERT_EQ(bc_blockinfo(8, 11, &type, &slots, &fill), 0);
  EXPECT_EQ(type, 'I');
  EXPECT_EQ(slots, 4);
  EXPECT_EQ(fill, 120);

  // And back to a data block with other figures.
  data_block(0, 2000, 40);
  ASSERT_EQ(bc_map(0, 8, 11), kBcOk);
  ASSERT_EQ(bc_blockinfo(8, 11, &type, &slots, &fill), 0);
  EXPECT_EQ(type, 'T');
  EXPECT_EQ(slots, 40);
  EXPECT_EQ(fill, 2000);
}

TEST_F(BcPool, BlockInfoHasNothingOutsideTheRecordedBlocks) {
  pf_init();
  data_block(1, 70, 1);
  hold(1, 4, 249, 'T');
  ASSERT_EQ(bc_map(1, 4, 249), kBcOk);
  struct Case {
    std::int16_t handle, block;
    const char* why;
  } cases[] = {
      {4, 250, "block 250"},
      {4, -1, "negative block"},
      {4, 248, "block never recorded"},
      {5, 249, "file without a map slot"},
  };
  for (const Case& c : cases) {
    std::uint8_t type = '?';
    std::int16_t slots = -7;
    std::int16_t fill = -7;
    EXPECT_EQ(bc_blockinfo(c.handle, c.block, &type, &slots, &fill), 1) << c.why;
    EXPECT_EQ(type, '?') << c.why;
    EXPECT_EQ(slots, -7) << c.why;
    EXPECT_EQ(fill, -7) << c.why;
  }
  std::uint8_t type = 0;
  std::int16_t slots = 0;
  std::int16_t fill = 0;
  EXPECT_EQ(bc_blockinfo(4, 249, &type, &slots, &fill), 0);
  EXPECT_EQ(fill, 70);
}

// The first fit finds what asking for each block's entry in turn finds:
// over tables with index and data blocks, entries with negative words, a
// gap that ends the pass, limits on both sides of each entry, and then while
// random entries change, come and go with releases, for two files at once.
TEST_F(BcPool, FirstRoomFindsWhatTheEntriesOneByOneFind) {
  pf_init();
  auto one_by_one = [](std::int16_t handle, std::int32_t limit) {
    for (std::int16_t b = 1; b < kMaxBlocks; ++b) {
      std::uint8_t t = 0;
      std::int16_t slots = 0;
      std::int16_t fill = 0;
      if (bc_blockinfo(handle, b, &t, &slots, &fill) != 0) return std::pair<std::int16_t, std::int16_t>{-1, b};
      if (t == 'T' && 2 * std::int32_t{slots} + fill <= limit) {
        return std::pair<std::int16_t, std::int16_t>{b, kMaxBlocks};
      }
    }
    return std::pair<std::int16_t, std::int16_t>{-1, kMaxBlocks};
  };
  auto first_room = [](std::int16_t handle, std::int32_t limit) {
    std::pair<std::int16_t, std::int16_t> r{-9, -9};
    bc_first_room(handle, limit, &r.first, &r.second);
    return r;
  };
  // Buffer n takes block `block` of `handle` with the given type and figures.
  auto put = [](std::int16_t n, std::int16_t handle, std::int16_t block, char type, std::int16_t fill,
                std::int16_t slots) {
    if (type == 'T') {
      data_block(n, fill, slots);
    } else {
      buf(n)->data[0] = static_cast<std::uint8_t>(type);
    }
    hold(n, handle, block, static_cast<std::uint8_t>(type));
    return bc_map(n, handle, block);
  };

  struct Held {
    std::int16_t block;
    char type;
    std::int16_t fill, slots;
  };
  const Held held[] = {{1, 'I', 9, 0},     {2, 'T', 2000, 20}, {3, 'T', 1500, 4}, {4, 'T', -5, 3},
                       {5, 'T', 700, 300}, {6, 'T', 100, 1},   {8, 'T', 3, 0},    {9, 'I', 900, 0}};
  std::int16_t n = 0;
  for (const Held& h : held) ASSERT_EQ(put(n++, 7, h.block, h.type, h.fill, h.slots), kBcOk);
  for (const std::int16_t handle : {7, 3}) {  // 3 owns no map slot
    for (std::int32_t limit = -20; limit <= 2100; ++limit) {
      ASSERT_EQ(first_room(handle, limit), one_by_one(handle, limit)) << "handle " << handle << ", limit " << limit;
    }
  }

  std::mt19937 rng(0x7f17);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int step = 0; step < 20000; ++step) {
    const auto handle = static_cast<std::int16_t>(pick(0, 1) == 0 ? 7 : 8);
    if (pick(0, 999) == 0) {
      bc_map(-2, handle, 0);  // the file gives its map slot up
    } else {
      // Blocks fill from the front, as a file's blocks come, with now and then one left out.
      const auto block = static_cast<std::int16_t>(pick(0, 9) == 0 ? pick(1, kMaxBlocks - 1) : pick(1, 60));
      const char type = pick(0, 9) == 0 ? 'I' : 'T';
      put(static_cast<std::int16_t>(pick(0, 40)), handle, block, type, static_cast<std::int16_t>(pick(-10, 2047)),
          static_cast<std::int16_t>(pick(0, 400)));
    }
    const std::int32_t limit = pick(-50, 2900);
    ASSERT_EQ(first_room(handle, limit), one_by_one(handle, limit)) << "step " << step << ", limit " << limit;
  }

  // A file with an entry for every block: no gap ends the pass, and a limit
  // below every weight finds nothing at all.
  for (std::int16_t b = 1; b < kMaxBlocks; ++b) {
    ASSERT_EQ(put(static_cast<std::int16_t>(b % 40), 9, b, 'T', static_cast<std::int16_t>(pick(100, 2000)),
                  static_cast<std::int16_t>(pick(0, 20))),
              kBcOk);
  }
  for (int k = 0; k < 3000; ++k) {
    const auto block = static_cast<std::int16_t>(pick(1, kMaxBlocks - 1));
    put(static_cast<std::int16_t>(pick(0, 40)), 9, block, 'T', static_cast<std::int16_t>(pick(100, 2000)),
        static_cast<std::int16_t>(pick(0, 20)));
    const std::int32_t limit = pick(0, 2100);
    ASSERT_EQ(first_room(9, limit), one_by_one(9, limit)) << "round " << k << ", limit " << limit;
  }
  EXPECT_EQ(first_room(9, 99), std::make_pair(std::int16_t{-1}, kMaxBlocks));
}

}  // namespace
