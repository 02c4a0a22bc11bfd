// The search through the chain table gives exactly what the walk along the
// chain gives: the same result, buffer and offset for present keys, absent
// keys between blocks, before and after every key, while adds split blocks
// and deletes empty them; and on damaged chains, the same refusal.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "recmgr/pf_internal.h"
#include "recmgr/pf_chain.h"
#include "recmgr/pf_format.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::Entry;
using testkit::Key;

constexpr int kKeySpace = 3000;  // about 15 index blocks when most keys are in
constexpr int kSteps = 8000;
constexpr int kProbes = 12;      // keys searched after every step

Key key_of(int i) {
  return {'c', static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 'h', 'n', 'k'};
}

struct Found {
  std::int16_t rc = 0;
  std::int16_t buf = -7;
  std::int16_t off = -7;
  bool operator==(const Found&) const = default;
};

Found by_table(std::int16_t h, const Key& k) {
  Found f;
  f.rc = pf_search(h, k.data(), &f.buf, &f.off);
  return f;
}

Found by_walk(std::int16_t h, const Key& k) {
  Found f;
  f.rc = pf_search_walk(h, k.data(), &f.buf, &f.off);
  return f;
}

::testing::AssertionResult agree(std::int16_t h, const Key& k) {
  const Found t = by_table(h, k);
  const Found w = by_walk(h, k);
  if (t == w) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "table " << t.rc << " (" << t.buf << ", " << t.off << "), walk " << w.rc
                                       << " (" << w.buf << ", " << w.off << ")";
}

class ChainTable : public testkit::FileTest {};

TEST_F(ChainTable, SearchesAgreeWithTheWalkWhileBlocksSplitAndEmpty) {
  open_new();
  std::mt19937 rng(0xc4a1);
  std::set<int> live;
  const std::vector<std::uint8_t> rec{'r', 'e', 'c'};
  const Key low{0, 0, 0, 0, 0, 1};
  const Key high{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
  int splits_seen = 0;
  std::int16_t blocks_before = 1;
  for (int step = 1; step <= kSteps; ++step) {
    const int op = std::uniform_int_distribution<int>(0, 999)(rng);
    if (op < 700 || live.empty()) {
      const int i = std::uniform_int_distribution<int>(0, kKeySpace - 1)(rng);
      const Key k = key_of(i);
      const std::int16_t rc = pf_insert(h_, rec.data(), static_cast<std::int16_t>(rec.size()), k.data());
      ASSERT_EQ(rc, live.count(i) != 0 ? kPfKeyPresent : kPfOk) << "step " << step;
      live.insert(i);
    } else if (op < 999) {
      auto it = live.lower_bound(std::uniform_int_distribution<int>(0, kKeySpace - 1)(rng));
      if (it == live.end()) it = live.begin();
      ASSERT_EQ(pf_delete(h_, key_of(*it).data()), kPfOk) << "step " << step;
      live.erase(it);
    } else {
      // Empty a stretch of keys, so that whole blocks stand empty in the chain.
      const int from = std::uniform_int_distribution<int>(0, kKeySpace - 1)(rng);
      for (auto it = live.lower_bound(from); it != live.end() && *it < from + 150;) {
        ASSERT_EQ(pf_delete(h_, key_of(*it).data()), kPfOk) << "step " << step;
        it = live.erase(it);
      }
    }
    std::int16_t blocks = 1;
    for (std::int16_t b = view(0).next(); b != kNoBlock; b = view(b).next()) ++blocks;
    if (blocks != blocks_before) ++splits_seen;
    blocks_before = blocks;

    ASSERT_TRUE(agree(h_, low)) << "step " << step << ", below every key";
    ASSERT_TRUE(agree(h_, high)) << "step " << step << ", above every key";
    for (int p = 0; p < kProbes; ++p) {
      const int i = std::uniform_int_distribution<int>(-1, kKeySpace)(rng);
      ASSERT_TRUE(agree(h_, key_of(i))) << "step " << step << ", key " << i;
    }
  }
  EXPECT_GE(splits_seen, 8) << live.size() << " keys, " << blocks_before << " blocks";
}

// A chain that a search must refuse: each case damages the links or the key
// order, and the table answers as the walk does for keys on every side.
TEST_F(ChainTable, DamagedChainsAreAnsweredAsTheWalkAnswersThem) {
  const std::vector<Entry> a{{key_of(10), 9, 1}, {key_of(20), 9, 2}};
  const std::vector<Entry> b{{key_of(30), 9, 3}, {key_of(40), 9, 4}};
  const std::vector<Entry> c{{key_of(50), 9, 5}, {key_of(60), 9, 6}};
  struct Case {
    const char* what;
    std::vector<std::vector<Entry>> blocks;
    std::int16_t link_from;  // block whose next link is overwritten, -1 for none
    std::int16_t link_to;
  };
  const std::vector<Case> cases{
      {"sound chain (reference)", {a, b, c}, -1, 0},
      {"the last block links back to block 1", {a, b, c}, 2, 1},
      {"a block links to itself", {a, b, c}, 1, 1},
      {"a link past the last block number", {a, b, c}, 1, kMaxBlocks},
      {"a link to a block the file does not have", {a, b, c}, 1, 40},
      {"a link to block 0", {a, b, c}, 2, 0},
      {"the last keys descend along the chain", {a, c, b}, -1, 0},
      {"an empty block between two that hold keys", {a, {}, c}, -1, 0},
  };
  for (const Case& cs : cases) {
    std::vector<testkit::Block> blocks = testkit::index_chain(cs.blocks, 3);
    if (cs.link_from >= 0) {
      blocks[static_cast<std::size_t>(cs.link_from)][kOffNext] = static_cast<std::uint8_t>(cs.link_to & 0xFF);
      blocks[static_cast<std::size_t>(cs.link_from)][kOffNext + 1] = static_cast<std::uint8_t>(cs.link_to >> 8);
    }
    open(blocks);
    for (int i = 0; i <= 70; i += 5) ASSERT_TRUE(agree(h_, key_of(i))) << cs.what << ", key " << i;
    // Searched again, now with the table built by the first round.
    for (int i = 70; i >= 0; i -= 5) ASSERT_TRUE(agree(h_, key_of(i))) << cs.what << ", key " << i;
  }
}

// A search in a block known to ascend starts where the last one there
// answered; in a block whose keys do not ascend it may not. Each case makes
// blocks (some out of order), searches them up and down and in both
// directions from each key, then puts entries in: between their neighbours
// (the block stays known to ascend) and, for some cases, against the order
// of a block searched before. Every answer must be the walk's.
TEST_F(ChainTable, SearchesFromTheLastAnswerAgreeWithTheWalk) {
  auto run = [](int from, int to) {
    std::vector<Entry> e;
    for (int i = from; i < to; i += 10) e.push_back({key_of(i), 9, static_cast<std::int16_t>(1 + i / 10)});
    return e;
  };
  std::vector<Entry> swapped = run(200, 400);
  std::swap(swapped[3], swapped[11]);
  std::vector<Entry> twice = run(400, 600);
  twice[7].key = twice[9].key;
  // Entries 8 and 9 alike, every other neighbour ascending: a search that
  // took the block for ascending would answer at the first of the two.
  std::vector<Entry> twice_in_a_row = run(400, 600);
  twice_in_a_row[8].key = twice_in_a_row[9].key;
  struct Insert {
    int block;  // chain position of the block the entry goes into
    int entry;  // its entry number there
    int key;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<Entry>> blocks;
    std::vector<Insert> inserts;
  };
  const std::vector<Case> cases{
      {"keys ascending in every block", {run(0, 200), run(200, 400), run(400, 600)},
       {{0, 5, 45}, {1, 0, 195}, {2, 20, 599}}},
      {"two keys swapped inside a block", {run(0, 200), swapped, run(400, 600)}, {{1, 4, 241}}},
      {"a key twice inside a block", {run(0, 200), run(200, 400), twice}, {{2, 8, 481}}},
      {"a key twice in a row inside a block", {run(0, 200), run(200, 400), twice_in_a_row}, {{2, 3, 431}}},
      {"an ascending block given a key out of order", {run(0, 200), run(200, 400)},
       {{0, 6, 150}, {0, 12, 15}, {1, 19, 205}}},
  };
  for (const Case& cs : cases) {
    open(testkit::index_chain(cs.blocks, static_cast<std::int16_t>(cs.blocks.size())));
    auto sweep = [&](const char* when) {
      for (int i = -5; i <= 605; i += 5) ASSERT_TRUE(agree(h_, key_of(i))) << cs.what << ", " << when << ", key " << i;
      for (int i = 605; i >= -5; i -= 5) ASSERT_TRUE(agree(h_, key_of(i))) << cs.what << ", " << when << ", key " << i;
      for (int i = 0; i <= 600; i += 30) {
        for (int d : {10, -10, 40, -40, 170, -170}) {
          ASSERT_TRUE(agree(h_, key_of(i))) << cs.what << ", " << when << ", key " << i;
          ASSERT_TRUE(agree(h_, key_of(i + d))) << cs.what << ", " << when << ", key " << i << " then " << i + d;
        }
      }
    };
    sweep("as made");
    for (const Insert& in : cs.inserts) {
      std::int16_t buf = bc_lookup(h_, in.block);
      ASSERT_GE(buf, 0) << cs.what;
      const Key k = key_of(in.key);
      pf_insert_entry(h_, buf, static_cast<std::int16_t>(kFirstEntry + kEntrySize * in.entry), k.data(), 9, 99);
      sweep("after an insert");
    }
  }
}

}  // namespace
