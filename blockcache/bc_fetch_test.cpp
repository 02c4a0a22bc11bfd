// Block fetch and replacement: fetch order, recency across the counter wrap,
// the skip rules, reservations and failed reads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "blockcache/bc.h"

namespace {

constexpr std::int16_t kFileBlocks = 100;

// Byte k of block b of the test files: a letter in byte 0, then a pattern
// that differs between blocks.
std::uint8_t file_byte(std::int16_t b, std::size_t k) {
  return k == 0 ? std::uint8_t{'D'} : static_cast<std::uint8_t>((b * 7 + k) & 0xFF);
}

// Writes a file of `blocks` whole blocks into a fresh temporary file.
std::string make_block_file(std::int16_t blocks) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/bcfetchXXXXXX";
  const int fd = mkstemp(path.data());
  EXPECT_GE(fd, 0);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(blocks) * 2048);
  for (std::int16_t b = 0; b < blocks; ++b) {
    for (std::size_t k = 0; k < 2048; ++k) bytes[static_cast<std::size_t>(b) * 2048 + k] = file_byte(b, k);
  }
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  return path;
}

bc_buf* buf(std::int16_t n) {
  bc_buf* b = nullptr;
  EXPECT_EQ(bc_buffer(n, &b, nullptr), kBcOk) << "buffer " << n;
  return b;
}

class BcFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    bc_set_allocator(nullptr, nullptr);
    bc_reset_pool();
    pf_init();
    a_path_ = make_block_file(kFileBlocks);
    b_path_ = make_block_file(kFileBlocks);
    a_ = open_registered(a_path_);
    b_ = open_registered(b_path_);
  }
  void TearDown() override {
    bc_fileop("clos", a_path_.c_str(), 0, 0, 0);
    bc_fileop("clos", b_path_.c_str(), 0, 0, 0);
    unlink(a_path_.c_str());
    unlink(b_path_.c_str());
    bc_reset_pool();
  }
  static std::int16_t open_registered(std::string path) {
    EXPECT_EQ(bc_fileop("open", path.c_str(), 0, 0, 0), kBcOk);
    std::int16_t h = -1;
    EXPECT_EQ(bc_filetab(&path, &h, "get"), kBcOk);
    return h;
  }
  std::int16_t fetch(std::int16_t handle, std::int16_t block) {
    std::int16_t n = -99;
    EXPECT_EQ(bc_fetch(handle, block, &n), kBcOk) << "block " << block;
    return n;
  }
  std::string a_path_, b_path_;
  std::int16_t a_ = -1, b_ = -1;
};

TEST_F(BcFetch, FreshPoolFillsBuffersInOrderWithTheFileBlocks) {
  for (std::int16_t k = 0; k < 10; ++k) {
    const std::int16_t block = static_cast<std::int16_t>(20 + 3 * k);
    ASSERT_EQ(fetch(a_, block), k);
    const bc_buf* b = buf(k);
    EXPECT_EQ(b->h.owner, a_);
    EXPECT_EQ(b->h.block_no, block);
    EXPECT_EQ(b->h.type, 'D');
    EXPECT_EQ(b->h.dirty, kNo);
    EXPECT_EQ(b->h.use_stamp, k + 1);
    for (std::size_t i = 0; i < 2048; ++i) ASSERT_EQ(b->data[i], file_byte(block, i)) << i;
    EXPECT_EQ(bc_lookup(a_, block), k);
  }
  EXPECT_EQ(bc_use_counter(), 10);
}

TEST_F(BcFetch, BlockInABufferIsNotReadAgainAndGetsTheNewestStamp) {
  const std::int16_t n = fetch(a_, 5);
  fetch(a_, 6);
  fetch(a_, 7);
  bc_buf* b = buf(n);
  b->data[100] = 'Z';  // changed in memory, not yet written
  b->h.dirty = kYes;

  std::int16_t again = -99;
  EXPECT_EQ(bc_get(a_, 5, &again), kBcOk);
  EXPECT_EQ(again, n);
  EXPECT_EQ(b->data[100], 'Z');
  EXPECT_EQ(b->h.dirty, kYes);
  EXPECT_EQ(b->h.use_stamp, 4);
  EXPECT_EQ(bc_use_counter(), 4);
}

TEST_F(BcFetch, CounterSkipsZeroWhenItWraps) {
  bc_set_use_counter(65534);
  EXPECT_EQ(buf(fetch(a_, 1))->h.use_stamp, 65535);
  const std::int16_t n = fetch(a_, 2);
  EXPECT_EQ(bc_use_counter(), 1);
  EXPECT_EQ(buf(n)->h.use_stamp, 1);
  fetch(a_, 3);
  EXPECT_EQ(bc_use_counter(), 2);
}

// Header overrides for the victim cases; every other buffer carries the
// counter's value as its stamp (age 0), so it is never a candidate.
struct BufferSetup {
  std::int16_t n;
  std::uint16_t stamp;
  std::uint8_t dirty = kNo;
  std::uint8_t pin = kNo;
  std::uint8_t reserve = kSpace;
  char owner = ' ';  // 'a' or 'b': owner is that file; ' ': -1
};

struct VictimCase {
  const char* rule;
  std::uint16_t counter;
  std::vector<BufferSetup> setups;
  char asker;  // 'a' or 'b'
  std::int16_t expected;
};

TEST_F(BcFetch, VictimIsTheOldestBufferTheFileMayUse) {
  const VictimCase cases[] = {
      {"the oldest wins", 100, {{3, 50}, {8, 10}, {9, 60}}, 'a', 8},
      {"equal age: the lower number", 100, {{8, 10}, {3, 10}}, 'a', 3},
      {"stamp 0 first, the lowest first", 100, {{2, 1}, {7, 0}, {5, 0}}, 'a', 5},
      {"after the wrap stamp 65530 has age 7, older than 65531", 1, {{5, 65530}, {9, 65531}}, 'a', 5},
      {"after the wrap stamp 65529 (age 8) is older than 65530", 1, {{5, 65530}, {9, 65529}}, 'a', 9},
      {"after the wrap stamp 2 has age 65535", 1, {{5, 65530}, {6, 2}}, 'a', 6},
      {"every buffer fetched last: none", 100, {}, 'a', kBcNoVictim},
      {"dirty skipped", 100, {{3, 10, kYes}, {4, 20}}, 'a', 4},
      {"pinned skipped", 100, {{3, 10, kNo, kYes}, {4, 20}}, 'a', 4},
      {"dirty skipped even with stamp 0", 100, {{3, 0, kYes}, {4, 50}}, 'a', 4},
      {"pinned skipped even with stamp 0", 100, {{3, 0, kNo, kYes}, {4, 50}}, 'a', 4},
      {"reserved for another file skipped", 100, {{3, 0, kNo, kNo, kReserved, 'b'}, {4, 50}}, 'a', 4},
      {"reserved for the asker taken", 100, {{3, 0, kNo, kNo, kReserved, 'b'}, {4, 50}}, 'b', 3},
      {"reserved, oldest, for the asker", 100, {{3, 10, kNo, kNo, kReserved, 'a'}, {4, 50}}, 'a', 3},
      {"only dirty or pinned candidates", 100, {{3, 10, kYes}, {4, 20, kNo, kYes}}, 'a', kBcNoVictim},
  };
  for (const VictimCase& c : cases) {
    SCOPED_TRACE(c.rule);
    pf_init();
    bc_set_use_counter(c.counter);
    for (std::int16_t n = 0; n < bc_buffer_count(); ++n) buf(n)->h.use_stamp = c.counter;
    for (const BufferSetup& s : c.setups) {
      bc_header& h = buf(s.n)->h;
      h.use_stamp = s.stamp;
      h.dirty = s.dirty;
      if (s.pin == kYes) bc_pin(s.n);
      h.reserve = s.reserve;
      h.owner = s.owner == 'a' ? a_ : s.owner == 'b' ? b_ : std::int16_t{-1};
      h.block_no = 17;
      h.type = 'T';
    }
    const std::int16_t v = bc_victim(c.asker == 'a' ? a_ : b_);
    ASSERT_EQ(v, c.expected);
    EXPECT_EQ(bc_use_counter(), c.counter) << "replacement does not count as a use";
    if (v < 0) continue;
    const bc_buf* b = buf(v);
    EXPECT_EQ(b->h.owner, -1);
    EXPECT_EQ(b->h.dirty, kNo);
    EXPECT_EQ(b->h.type, kSpace);
    EXPECT_EQ(b->h.block_no, 0);
    EXPECT_EQ(b->h.use_stamp, 0);
    for (const BufferSetup& s : c.setups) {
      if (s.n == v) {
        EXPECT_EQ(b->h.reserve, s.reserve) << "reserve flag kept";
      }
    }
  }
}

TEST_F(BcFetch, VictimLeavesPinAndBlockBytes) {
  bc_buf* b = buf(0);
  b->h.use_stamp = 0;
  bc_unpin(0);
  std::memset(b->data, 'k', sizeof b->data);
  ASSERT_EQ(bc_victim(a_), 0);
  EXPECT_EQ(b->h.pin, kNo);
  for (std::size_t k = 0; k < sizeof b->data; ++k) ASSERT_EQ(b->data[k], 'k') << k;
}

TEST_F(BcFetch, AllBuffersDirtyFailsAndChangesNothing) {
  for (std::int16_t k = 0; k < 5; ++k) fetch(a_, k);
  for (std::int16_t n = 0; n < bc_buffer_count(); ++n) buf(n)->h.dirty = kYes;
  std::vector<bc_header> before;
  for (std::int16_t n = 0; n < bc_buffer_count(); ++n) before.push_back(buf(n)->h);
  const std::uint16_t counter = bc_use_counter();

  std::int16_t n = 0;
  EXPECT_EQ(bc_fetch(a_, 50, &n), kBcNoVictim);
  EXPECT_EQ(n, kBcNoVictim);
  EXPECT_EQ(bc_use_counter(), counter);
  for (std::int16_t k = 0; k < bc_buffer_count(); ++k) {
    EXPECT_EQ(std::memcmp(&buf(k)->h, &before[static_cast<std::size_t>(k)], sizeof(bc_header)), 0) << k;
  }
  // A block already held is still served.
  EXPECT_EQ(bc_fetch(a_, 3, &n), kBcOk);
  EXPECT_EQ(n, 3);
}

TEST_F(BcFetch, TheBufferFetchedLastIsNeverTaken) {
  const std::int16_t first = fetch(a_, 10);
  for (std::int16_t n = 0; n < bc_buffer_count(); ++n) {
    if (n != first) bc_pin(n);
  }
  std::int16_t n = 0;
  EXPECT_EQ(bc_fetch(a_, 11, &n), kBcNoVictim);
  EXPECT_EQ(n, kBcNoVictim);
  EXPECT_EQ(bc_lookup(a_, 10), first) << "the block fetched before stays in its buffer";

  // One more clean buffer: that one is taken and the first survives.
  bc_unpin(7);
  EXPECT_EQ(fetch(a_, 11), 7);
  EXPECT_EQ(bc_lookup(a_, 10), first);
}

// Replacement keeps a record of the pinned buffers instead of reading every
// pin flag: after each sequence of pins, unpins, clears and fetches through
// the operations it takes what the plain scan takes, never a pinned buffer,
// and the record agrees with the flags.
TEST_F(BcFetch, PinsAndUnpinsKeepReplacementsChoice) {
  struct Step {
    char op;  // 'p' bc_pin, 'u' bc_unpin, 'c' bc_clear, 'f' fetch block n of A, 'v' bc_victim, 'i' pf_init
    std::int16_t n;
  };
  struct Case {
    const char* why;
    char others;  // buffers 4 and up: 'p' pinned first, ' ' left, 'a' all but the last pinned after
    std::vector<Step> steps;
    std::int16_t expected;  // the next victim for A
  };
  const std::int16_t last = static_cast<std::int16_t>(bc_buffer_count() - 1);
  const Case cases[] = {
      {"a pinned fresh buffer is passed over", ' ', {{'p', 0}}, 1},
      {"unpinned again it is taken", ' ', {{'p', 0}, {'u', 0}}, 0},
      {"pinned twice, unpinned once: free", ' ', {{'p', 0}, {'p', 0}, {'u', 0}}, 0},
      {"unpinning an unpinned buffer changes nothing", ' ', {{'u', 0}, {'u', 1}}, 0},
      {"cleared: unpinned", ' ', {{'p', 0}, {'c', 0}}, 0},
      {"a scratch victim pinned, then the next victim", ' ', {{'v', 0}, {'p', 0}}, 1},
      {"the scratch victim unpinned is taken again", ' ', {{'v', 0}, {'p', 0}, {'v', 1}, {'u', 0}}, 0},
      {"pf_init unpins everything", ' ', {{'p', 0}, {'p', 1}, {'i', 0}}, 0},
      {"pinned fresh, fetched into another, unpinned: the oldest fetched", 'p',
       {{'p', 0}, {'f', 0}, {'u', 0}, {'f', 1}, {'f', 2}, {'f', 3}}, 1},
      {"the oldest fetched pinned: the next oldest", 'p', {{'f', 0}, {'f', 1}, {'f', 2}, {'f', 3}, {'p', 0}}, 1},
      {"the oldest fetched pinned and unpinned", 'p',
       {{'f', 0}, {'f', 1}, {'f', 2}, {'f', 3}, {'p', 0}, {'u', 0}}, 0},
      {"a pinned fetched buffer cleared is fresh and free", 'p',
       {{'f', 0}, {'f', 1}, {'f', 2}, {'f', 3}, {'p', 2}, {'c', 2}}, 2},
      {"every buffer pinned but the last", 'a', {}, last},
      {"every buffer pinned", 'a', {{'p', last}}, kBcNoVictim},
      {"numbers that are no buffer change nothing", ' ',
       {{'p', -1}, {'p', kMaxBuffers}, {'u', -1}, {'u', 30000}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    pf_init();
    std::vector<Step> steps;
    if (c.others == 'p') {
      for (std::int16_t n = 4; n < bc_buffer_count(); ++n) steps.push_back({'p', n});
    }
    steps.insert(steps.end(), c.steps.begin(), c.steps.end());
    if (c.others == 'a') {
      for (std::int16_t n = 0; n < last; ++n) steps.push_back({'p', n});
    }
    for (const Step& s : steps) {
      const bool buffer = s.n >= 0 && s.n < bc_buffer_count();
      std::int16_t rc = kBcOk;
      std::int16_t want = kBcOk;
      if (s.op == 'p' || s.op == 'u') {
        rc = s.op == 'p' ? bc_pin(s.n) : bc_unpin(s.n);
        want = buffer ? kBcOk : kBcFail;
        if (buffer) {
          EXPECT_EQ(buf(s.n)->h.pin, s.op == 'p' ? kYes : kNo);
        }
      } else if (s.op == 'c') {
        rc = bc_clear(s.n);
      } else if (s.op == 'f') {
        fetch(a_, s.n);
      } else if (s.op == 'v') {
        rc = bc_victim(a_);
        want = s.n;
      } else {
        pf_init();
      }
      ASSERT_EQ(rc, want) << s.op << " " << s.n;
    }
    EXPECT_TRUE(bc_pins_in_step());
    const std::int16_t expect = bc_victim_scan(a_);
    ASSERT_EQ(expect, c.expected);
    const std::int16_t v = bc_victim(a_);
    ASSERT_EQ(v, expect);
    if (v >= 0) {
      EXPECT_EQ(buf(v)->h.pin, kNo);
    }
  }
}

// A pin flag written into the header, past bc_pin, is still honoured: the
// flag of every buffer replacement would take is read. The record then no
// longer agrees, which the record manager's tests look for.
TEST_F(BcFetch, AFlagWrittenDirectlyStillKeepsItsBuffer) {
  buf(0)->h.pin = kYes;
  EXPECT_FALSE(bc_pins_in_step());
  EXPECT_EQ(bc_victim(a_), 1);
  ASSERT_EQ(fetch(a_, 5), 1);
  ASSERT_EQ(fetch(a_, 6), 2);
  buf(1)->h.pin = kYes;  // the oldest fetched; 2 was fetched last
  for (std::int16_t n = 3; n < bc_buffer_count(); ++n) bc_pin(n);
  EXPECT_EQ(bc_victim_scan(a_), kBcNoVictim);
  EXPECT_EQ(bc_victim(a_), kBcNoVictim);
}

TEST_F(BcFetch, ReservedBufferServesOnlyItsFileAndStaysReserved) {
  bc_header& r = buf(0)->h;
  r.reserve = kReserved;
  r.owner = a_;

  // Buffer 0 has stamp 0 and the lowest number, yet file B never gets it.
  EXPECT_EQ(fetch(b_, 1), 1);
  EXPECT_EQ(fetch(b_, 2), 2);
  EXPECT_EQ(fetch(a_, 1), 0);
  EXPECT_EQ(r.reserve, kReserved);
  EXPECT_EQ(r.owner, a_);
  EXPECT_EQ(r.block_no, 1);

  // Leave buffer 0 as the only candidate: B cannot have it, A reuses it.
  for (std::int16_t n = 1; n < bc_buffer_count(); ++n) buf(n)->h.dirty = kYes;
  fetch(b_, 2);  // renews B's buffer 2, so buffer 0 is no longer the one fetched last
  std::int16_t n = 0;
  EXPECT_EQ(bc_fetch(b_, 9, &n), kBcNoVictim);
  EXPECT_EQ(fetch(a_, 9), 0);
  EXPECT_EQ(r.reserve, kReserved);
  EXPECT_EQ(r.owner, a_);
  EXPECT_EQ(r.block_no, 9);
  EXPECT_EQ(bc_lookup(a_, 1), kBcFail) << "the block it held before is gone";
  EXPECT_EQ(buf(0)->data[1], file_byte(9, 1));
}

TEST_F(BcFetch, FailedReadLeavesTheChosenBufferCleared) {
  struct Case {
    const char* why;
    std::int16_t block;
  } cases[] = {
      {"just past the end of the file", kFileBlocks},
      {"far past the end", 200},
      {"block number out of range", kMaxBlocks},
      {"negative block number", -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    pf_init();
    fetch(a_, 0);
    bc_header& h = buf(1)->h;
    h.reserve = kReserved;
    h.owner = a_;
    h.block_no = 4;
    const std::uint16_t counter = bc_use_counter();

    std::int16_t n = -99;
    EXPECT_EQ(bc_fetch(a_, c.block, &n), kBcReadFailed);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(h.owner, a_) << "a reservation still names its file, so closing it frees the buffer";
    EXPECT_EQ(h.block_no, 0);
    EXPECT_EQ(h.use_stamp, 0);
    EXPECT_EQ(h.reserve, kReserved) << "reserve flag as before";
    EXPECT_EQ(bc_use_counter(), counter);
    EXPECT_EQ(bc_lookup(a_, c.block), kBcFail);
    EXPECT_EQ(bc_lookup(a_, 0), 0) << "the block map is unchanged";
  }
}

// A fetch miss does not clear the buffer before reading into it: a whole
// block read leaves nothing of what the buffer held, and a read cut short
// (the file ends inside the block) leaves the buffer cleared, not half
// filled, whatever it held.
TEST_F(BcFetch, AMissReplacesEveryByteOrLeavesTheBufferCleared) {
  constexpr std::int16_t kWhole = 3;
  ASSERT_EQ(truncate(a_path_.c_str(), kWhole * 2048 + 1000), 0);
  for (const bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "read cut short" : "whole block");
    pf_init();
    for (std::int16_t n = 0; n < bc_buffer_count(); ++n) std::memset(buf(n)->data, 'Z', sizeof buf(n)->data);
    const std::int16_t block = partial ? kWhole : 2;
    std::int16_t n = -99;
    ASSERT_EQ(bc_fetch(a_, block, &n), partial ? kBcReadFailed : kBcOk);
    ASSERT_EQ(n, 0);
    for (std::size_t k = 0; k < sizeof buf(0)->data; ++k) {
      ASSERT_EQ(buf(0)->data[k], partial ? std::uint8_t{' '} : file_byte(block, k)) << "byte " << k;
    }
  }
}

// bc_fetch_buf is bc_fetch handing out the buffer's address as well: one
// run of fetches made twice from a fresh pool, once through each, gives the
// same results, buffers, stamps and replacement choices at every step. The
// run mixes hits, look-ups of the other file, misses, reads past the end of
// a file and stretches where every buffer is changed (no victim). The
// address is the buffer's on success and untouched otherwise.
TEST_F(BcFetch, FetchWithAddressMakesTheFetchesChoices) {
  constexpr std::int16_t kReadable = 40;  // blocks of b past these cannot be read
  ASSERT_EQ(truncate(b_path_.c_str(), kReadable * 2048), 0);
  struct Step {
    std::int16_t rc, n;
    std::uint16_t stamp, counter;
    std::int16_t next_victim;
    bool operator==(const Step&) const = default;
  };
  auto run = [&](bool with_address) {
    pf_init();
    std::mt19937 rng(0xfe7c);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    std::vector<Step> steps;
    for (int step = 0; step < 6000; ++step) {
      const bool all_dirty = step % 1000 >= 500 && step % 1000 < 530;
      for (std::int16_t k = 0; k < bc_buffer_count(); ++k) {
        if (step % 1000 == 500 || step % 1000 == 530) buf(k)->h.dirty = all_dirty ? kYes : kNo;
      }
      const std::int16_t file = pick(0, 4) == 0 ? b_ : a_;
      const auto block = static_cast<std::int16_t>(pick(0, 9) < 7 ? pick(0, 20) : pick(0, kFileBlocks - 1));
      std::int16_t n = -99;
      std::int16_t rc = 0;
      if (with_address) {
        static bc_buf untouched_mark;  // only its address is used
        bc_buf* const untouched = &untouched_mark;
        bc_buf* b = untouched;
        rc = bc_fetch_buf(file, block, &n, &b);
        if (rc == kBcOk) {
          EXPECT_EQ(b, buf(n)) << "step " << step;
        } else {
          EXPECT_EQ(b, untouched) << "step " << step;
        }
      } else {
        rc = bc_fetch(file, block, &n);
      }
      const std::uint16_t stamp = rc == kBcOk ? buf(n)->h.use_stamp : 0;
      // Now and then a victim is taken, which clears it; otherwise the
      // choice is only looked at.
      const std::int16_t other = file == a_ ? b_ : a_;
      const std::int16_t victim = step % 50 == 0 ? bc_victim(other) : bc_victim_scan(other);
      steps.push_back({rc, n, stamp, bc_use_counter(), victim});
    }
    return steps;
  };
  const std::vector<Step> plain = run(false);
  const std::vector<Step> with_address = run(true);
  ASSERT_EQ(plain.size(), with_address.size());
  int failed_reads = 0;
  int no_victim = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    ASSERT_EQ(plain[i], with_address[i]) << "step " << i;
    failed_reads += plain[i].rc == kBcReadFailed;
    no_victim += plain[i].rc == kBcNoVictim;
  }
  EXPECT_GT(failed_reads, 0);
  EXPECT_GT(no_victim, 0);
}

// Replacement keeps its own order instead of scanning the pool: over long
// random runs of fetches, pins, changes, reservations, clears and direct
// victim calls, through counter wraps and buffers left pinned for longer than
// half a counter cycle, every choice is the one the plain scan makes.
TEST_F(BcFetch, VictimChoiceIsTheScansOverRandomRuns) {
  std::mt19937 rng(0xb0ff);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const std::int16_t buffers = bc_buffer_count();
  constexpr int kSteps = 160000;  // more than two full cycles of the use counter
  // One buffer stays pinned, untouched by the random steps, from kHoldFrom
  // until its age has wrapped round to a small value after a whole counter
  // cycle: the buffer fetched longest ago then has a smaller age than others.
  // The pool is started afresh once, at kRestart.
  constexpr int kHoldFrom = 2000;
  constexpr std::uint16_t kWrappedAge = 20;
  constexpr int kRestart = 110000;
  std::int16_t held = -1;
  int held_since = 0;  // fetches counted when it was pinned
  bool released = false;
  int fetched = 0;
  int chosen = 0;
  for (int step = 0; step < kSteps; ++step) {
    if (step == kHoldFrom) {
      held = fetch(a_, kFileBlocks - 1);  // a block no random step fetches
      bc_pin(held);
      held_since = fetched;
    }
    if (held >= 0 && fetched - held_since > 65536 &&
        static_cast<std::uint16_t>(bc_use_counter() - buf(held)->h.use_stamp) < kWrappedAge) {
      bc_unpin(held);
      held = -1;
      released = true;
    }
    if (step == kRestart) pf_init();  // every buffer cleared and the counter back at 0
    const int op = pick(0, 999);
    const std::int16_t file = pick(0, 3) == 0 ? b_ : a_;
    auto other = static_cast<std::int16_t>(pick(0, buffers - 1));
    if (other == held) other = static_cast<std::int16_t>((held + 1) % buffers);
    bc_header& h = buf(other)->h;
    if (op < 900) {
      // Mostly a small working set, so that some buffers grow very old.
      const auto block = static_cast<std::int16_t>(pick(0, 9) < 8 ? pick(0, 30) : pick(0, kFileBlocks - 2));
      const bool held = bc_lookup(file, block) >= 0;
      const std::int16_t expect = held ? bc_lookup(file, block) : bc_victim_scan(file);
      std::int16_t n = -99;
      const std::int16_t rc = bc_fetch(file, block, &n);
      ASSERT_EQ(n, expect) << "step " << step;
      ASSERT_EQ(rc, expect < 0 ? kBcNoVictim : kBcOk) << "step " << step;
      ++fetched;
    } else if (op < 930) {
      if (h.pin == kYes) {
        bc_unpin(other);
      } else {
        bc_pin(other);
      }
    } else if (op < 960) {
      h.dirty = h.dirty == kYes ? kNo : kYes;
    } else if (op < 970) {
      h.reserve = h.reserve == kReserved ? kSpace : kReserved;
    } else if (op < 980) {
      ASSERT_EQ(bc_clear(other), kBcOk);
    } else {
      // A victim taken as a scratch buffer is sometimes pinned, and
      // unpinned some steps later by the toggle above.
      const std::int16_t expect = bc_victim_scan(file);
      const std::int16_t v = bc_victim(file);
      ASSERT_EQ(v, expect) << "step " << step;
      if (v < 0) continue;
      ASSERT_EQ(buf(v)->h.pin, kNo) << "step " << step;
      if (pick(0, 3) == 0) bc_pin(v);
      ++chosen;
    }
  }
  EXPECT_TRUE(bc_pins_in_step());
  EXPECT_TRUE(released);
  EXPECT_GT(fetched, 65536 * 2);
  EXPECT_GT(chosen, 0);
}

}  // namespace
