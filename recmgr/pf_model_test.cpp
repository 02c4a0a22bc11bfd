// Adds, deletes and updates of random keys and records against a plain map:
// after every step the touched key reads back as the map says, and every few
// steps the flushed file passes the verifier, every key of the map reads back
// and the index holds exactly the map's keys. The file is closed and opened
// again now and then, so that what was written is what is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::Bytes;
using testkit::Key;

constexpr int kKeys = 1600;        // enough live records to split the index several times and fill the file
constexpr int kSteps = 5000;
constexpr int kCheckEvery = 50;    // flush, verify, read every key
constexpr int kReopenEvery = 450;

Key key_of(int i) {
  return {'m', static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 'k', 'e', 'y'};
}

// A record of a random length up to 2042 (mostly short), random bytes that do
// not pack, long runs that do, or a mixture.
Bytes random_record(std::mt19937& rng) {
  const int band = std::uniform_int_distribution<int>(0, 99)(rng);
  int lo = 0;
  int hi = 64;
  if (band >= 20) hi = 800;
  if (band >= 50) hi = 1600;
  if (band >= 85) hi = kMaxRecord;
  int kind = std::uniform_int_distribution<int>(0, 2)(rng);
  if (band >= 97) {
    lo = kMaxStored - 1;  // the longest records, unpackable: some fit no data block
    kind = 0;
  }
  const int len = std::uniform_int_distribution<int>(lo, hi)(rng);
  Bytes r(static_cast<std::size_t>(len));
  std::uniform_int_distribution<int> byte(0, 255);
  std::size_t i = 0;
  while (i < r.size()) {
    const bool run = kind == 1 || (kind == 2 && byte(rng) < 40);
    const int longest = kind == 1 ? 300 : 30;
    const std::size_t n = run ? static_cast<std::size_t>(std::uniform_int_distribution<int>(1, longest)(rng)) : 1;
    const auto v = static_cast<std::uint8_t>(byte(rng));
    for (std::size_t k = 0; k < n && i < r.size(); ++k) r[i++] = v;
  }
  return r;
}

std::int16_t packed_length(const Bytes& r) {
  Bytes out(r.size() + 1);
  auto len = static_cast<std::int16_t>(r.size());
  pf_pack(r.data(), out.data(), &len);
  return len;
}

// Number of index entries in the chain of a file image.
std::size_t index_entries(const Bytes& image) {
  std::size_t n = 0;
  std::int32_t b = 0;
  for (int guard = 0; b != kNoBlock && guard < kMaxBlocks; ++guard) {
    const std::uint8_t* p = image.data() + static_cast<std::size_t>(b) * testkit::kBlock;
    n += static_cast<std::size_t>((testkit::word(p, kOffFill) - kFirstEntry) / kEntrySize);
    b = testkit::word(p, kOffNext);
  }
  return n;
}

class Model : public testkit::FileTest {};

TEST_F(Model, RandomAddsDeletesAndUpdatesAgreeWithAMap) {
  const std::string path = testkit::temp_path("model.pnl");
  ASSERT_EQ(pf_create(path.c_str()), 0);
  ASSERT_EQ(pf_open(path.c_str(), 'N', 'U', &h_, -1), 0);

  std::mt19937 rng(0x5eed);
  std::map<Key, Bytes> model;
  std::map<std::string, int> seen;  // results by operation, to show every path was taken
  std::vector<std::uint8_t> got(kMaxRecord + 1);

  auto reads_back = [&](const Key& k) -> ::testing::AssertionResult {
    std::int16_t len = 0;
    const std::int16_t rc = pf_read(h_, got.data(), &len, k.data());
    const auto it = model.find(k);
    if (it == model.end()) {
      if (rc == kPfNotThere) return ::testing::AssertionSuccess();
      return ::testing::AssertionFailure() << "absent key read gives " << rc;
    }
    if (rc != 0) return ::testing::AssertionFailure() << "read gives " << rc;
    if (Bytes(got.begin(), got.begin() + len) != it->second) {
      return ::testing::AssertionFailure() << "contents differ (length " << len << ", model " << it->second.size()
                                           << ")";
    }
    return ::testing::AssertionSuccess();
  };
  auto block_count = [&] {
    std::int16_t b0 = -1;
    EXPECT_EQ(bc_fetch(h_, 0, &b0), 0);
    return block_view(b0).word(kOffBlockCount);
  };

  int max_blocks = 0;
  for (int step = 1; step <= kSteps; ++step) {
    const int ki = std::uniform_int_distribution<int>(0, kKeys - 1)(rng);
    const Key k = key_of(ki);
    const bool present = model.count(k) != 0;
    const int op = std::uniform_int_distribution<int>(0, 99)(rng);
    const std::int16_t count_before = block_count();
    if (op < 50) {
      const Bytes rec = random_record(rng);
      const std::int16_t rc = pf_insert(h_, rec.data(), static_cast<std::int16_t>(rec.size()), k.data());
      if (present) {
        ASSERT_EQ(rc, kPfKeyPresent) << "step " << step;
      } else if (packed_length(rec) > kMaxStored) {
        ASSERT_EQ(rc, kPfStoredTooLong) << "step " << step;
      } else if (rc == kPfNoBlockNumber) {
        ASSERT_GE(count_before, kMaxBlocks - 1) << "step " << step;
      } else {
        ASSERT_EQ(rc, 0) << "step " << step;
        model[k] = rec;
      }
      ++seen["add " + std::to_string(rc)];
    } else if (op < 70) {
      const std::int16_t rc = pf_delete(h_, k.data());
      ASSERT_EQ(rc, present ? 0 : kPfNoKey) << "step " << step;
      model.erase(k);
      ++seen["delete " + std::to_string(rc)];
    } else {
      const Bytes rec = random_record(rng);
      const std::int16_t rc = pf_write(h_, rec.data(), static_cast<std::int16_t>(rec.size()), k.data());
      if (!present) {
        ASSERT_EQ(rc, kPfNotThere) << "step " << step;
      } else if (rc == kPfMoveFailed) {
        // Refused, old contents kept: the stored form fits no block, or no
        // block number is left for the one it would need.
        ASSERT_TRUE(packed_length(rec) > kMaxStored || count_before >= kMaxBlocks - 1) << "step " << step;
      } else {
        ASSERT_EQ(rc, 0) << "step " << step;
        model[k] = rec;
      }
      ++seen["update " + std::to_string(rc)];
    }
    ASSERT_TRUE(reads_back(k)) << "step " << step;
    ASSERT_LE(block_count(), kMaxBlocks);
    max_blocks = std::max<int>(max_blocks, block_count());

    if (step % kCheckEvery == 0) {
      ASSERT_EQ(pf_flush(h_), 0) << "step " << step;
      std::vector<std::string> problems;
      const Bytes image = testkit::checkpoint(h_);
      ASSERT_EQ(pf_verify_image(image.data(), image.size(), &problems), 0)
          << "step " << step << ": " << (problems.empty() ? "" : problems.front());
      ASSERT_EQ(index_entries(image), model.size()) << "step " << step;
      for (const auto& [mk, rec] : model) ASSERT_TRUE(reads_back(mk)) << "step " << step;
    }
    if (step % kReopenEvery == 0) {
      ASSERT_EQ(pf_close(&h_, 'N'), 0);
      ASSERT_EQ(pf_open(path.c_str(), 'N', 'U', &h_, -1), 0) << "step " << step;
    }
  }

  // The run reached the paths it is meant to cover.
  EXPECT_GT(seen["add 0"], 0);
  EXPECT_GT(seen["add " + std::to_string(kPfKeyPresent)], 0);
  EXPECT_GT(seen["add " + std::to_string(kPfStoredTooLong)], 0);
  EXPECT_GT(seen["delete 0"], 0);
  EXPECT_GT(seen["update 0"], 0);
  EXPECT_GT(seen["update " + std::to_string(kPfMoveFailed)], 0);
  ASSERT_EQ(pf_flush(h_), 0);
  const Bytes image = testkit::checkpoint(h_);
  int index_blocks = 0;
  for (std::size_t b = 0; b * testkit::kBlock < image.size(); ++b) index_blocks += image[b * testkit::kBlock] == 'I';
  EXPECT_GE(index_blocks, 4);
  EXPECT_GE(max_blocks, 100);
  for (const auto& [what, n] : seen) std::printf("  %-14s %d\n", what.c_str(), n);
  std::printf("  live records %zu, index blocks %d, most blocks %d\n", model.size(), index_blocks, max_blocks);
}

}  // namespace
