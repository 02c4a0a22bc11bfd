// Mapping a packed form without unpacking it gives, byte for byte, what
// packing the mapped record gives: over random records of every shape (long
// runs, runs cut at 255, more than 255 stretches, literals that map into new
// runs) and maps that join values, keep them or change every one. Mapping a
// stored record and writing it back in one step changes a file exactly as
// the read and the write made one after the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "recmgr/pf.h"
#include "recmgr/pf_internal.h"
#include "recmgr/pf_format.h"
#include "recmgr/pf_packed.h"
#include "recmgr/testing/testkit.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes packed_of(const Bytes& rec) {
  Bytes out(rec.size() + 1);
  auto len = static_cast<std::int16_t>(rec.size());
  pf_pack(rec.data(), out.data(), &len);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// A record of pieces of equal bytes drawn from a few values, so that maps
// joining two of them join neighbouring pieces.
Bytes random_record(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int shape = pick(0, 3);
  const int len = shape == 0 ? pick(0, 12) : pick(0, kMaxRecord);
  const int values = pick(1, 6);
  Bytes r;
  while (static_cast<int>(r.size()) < len) {
    auto v = static_cast<std::uint8_t>(pick(0, values - 1) * 37);
    int n = 1;
    if (shape == 1) n = pick(1, 600);  // long runs, some cut at 255
    if (shape == 2) {                  // stretches of 5 to 7: more than 255 of them
      n = pick(5, 7);
      if (!r.empty() && v == r.back()) v = static_cast<std::uint8_t>(v + 37);
    }
    if (shape == 3) n = pick(0, 3) == 0 ? pick(4, 12) : 1;
    for (int k = 0; k < n && static_cast<int>(r.size()) < len; ++k) r.push_back(v);
  }
  return r;
}

struct Map {
  std::array<std::uint8_t, 256> value;
  std::array<std::uint8_t, 256> hit;
};

Map random_map(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Map m{};
  const int kind = pick(0, 2);
  for (int v = 0; v < 256; ++v) {
    m.value[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
    m.hit[static_cast<std::size_t>(v)] = 0;
  }
  for (int v = 0; v < 256; v += 37) {
    const auto i = static_cast<std::size_t>(v);
    if (kind == 0 && pick(0, 1) == 0) {  // join values
      m.value[i] = static_cast<std::uint8_t>(pick(0, 2) * 37);
      m.hit[i] = 1;
    } else if (kind == 1) {  // change every value, keeping them apart
      m.value[i] = static_cast<std::uint8_t>(v + 1);
      m.hit[i] = 1;
    }  // kind 2: nothing matches
  }
  return m;
}

TEST(PackMap, GivesWhatPackingTheMappedRecordGives) {
  std::mt19937 rng(0x9ac4);
  int joined = 0;
  int past_runs = 0;
  for (int round = 0; round < 4000; ++round) {
    const Bytes rec = random_record(rng);
    const Map m = random_map(rng);
    const Bytes stored = packed_of(rec);
    Bytes mapped = rec;
    bool any = false;
    for (std::uint8_t& b : mapped) {
      any = any || m.hit[b] != 0;
      b = m.value[b];
    }
    const Bytes want = packed_of(mapped);

    ASSERT_EQ(pf_packed_size(stored.data(), static_cast<std::int32_t>(stored.size()), kMaxRecord),
              static_cast<std::int32_t>(rec.size()));
    Bytes got(kMaxRecord + 1, 0xEE);
    std::int16_t len = -1;
    std::int16_t matched = -1;
    ASSERT_EQ(pf_packmap(stored.data(), static_cast<std::int32_t>(stored.size()), kMaxRecord, m.value.data(),
                         m.hit.data(), got.data(), &len, &matched),
              static_cast<std::int32_t>(rec.size()));
    got.resize(static_cast<std::size_t>(len));
    ASSERT_EQ(got, want) << "round " << round << ", record of " << rec.size() << " bytes";
    ASSERT_EQ(matched, any ? 1 : 0) << "round " << round;
    if (want.size() < stored.size()) ++joined;
    if (stored[0] == kMaxRun) ++past_runs;
  }
  EXPECT_GT(joined, 100);     // maps that joined pieces into longer runs
  EXPECT_GT(past_runs, 10);   // records with more stretches than runs can describe
}

// A sound form that pf_pack would not have made (runs shorter than kMinRun
// or of length 0, neighbouring runs and literals of one value, literal
// stretches long enough for a run) is mapped as the record it unpacks to:
// the result is still what packing the mapped record gives.
Bytes unusual_form(std::mt19937& rng) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int runs = pick(0, 3) == 0 ? pick(200, kMaxRun) : pick(0, 40);
  Bytes descriptors{static_cast<std::uint8_t>(runs)};
  Bytes literals;
  int at = 0;
  for (int r = 0; r < runs; ++r) {
    for (int k = pick(0, 3) == 0 ? pick(0, 8) : 0; k > 0 && at < 1800; --k) {
      literals.push_back(static_cast<std::uint8_t>(pick(0, 2) * 37));
      ++at;
    }
    const int length = std::min(pick(0, 3) == 0 ? pick(0, 6) : pick(0, 255), std::max(0, 2000 - at));
    descriptors.push_back(static_cast<std::uint8_t>(pick(0, 2) * 37));
    descriptors.push_back(static_cast<std::uint8_t>(length));
    descriptors.push_back(static_cast<std::uint8_t>(at & 0xFF));
    descriptors.push_back(static_cast<std::uint8_t>(at >> 8));
    at += length;
  }
  for (int k = pick(0, 12); k > 0; --k) literals.push_back(static_cast<std::uint8_t>(pick(0, 2) * 37));
  descriptors.insert(descriptors.end(), literals.begin(), literals.end());
  return descriptors;
}

TEST(PackMap, MapsFormsPackingWouldNotMakeAsTheirRecords) {
  std::mt19937 rng(0x51ed);
  for (int round = 0; round < 3000; ++round) {
    const Bytes form = unusual_form(rng);
    const Map m = random_map(rng);
    Bytes rec(kMaxRecord);
    auto rec_len = static_cast<std::int16_t>(form.size());
    ASSERT_EQ(pf_unpack(form.data(), rec.data(), &rec_len, kMaxRecord), kPfOk) << "round " << round;
    rec.resize(static_cast<std::size_t>(rec_len));
    bool any = false;
    for (std::uint8_t& b : rec) {
      any = any || m.hit[b] != 0;
      b = m.value[b];
    }
    const Bytes want = packed_of(rec);

    Bytes got(kMaxRecord + 1, 0xEE);
    std::int16_t len = -1;
    std::int16_t matched = -1;
    ASSERT_EQ(pf_packmap(form.data(), static_cast<std::int32_t>(form.size()), kMaxRecord, m.value.data(),
                         m.hit.data(), got.data(), &len, &matched),
              static_cast<std::int32_t>(rec.size()))
        << "round " << round;
    got.resize(static_cast<std::size_t>(len));
    ASSERT_EQ(got, want) << "round " << round << ", record of " << rec.size() << " bytes";
    ASSERT_EQ(matched, any ? 1 : 0) << "round " << round;
  }
}

// One run descriptor of a hand-made form.
struct Run {
  std::uint8_t value;
  std::uint8_t length;
  int at;
};

// The form of `runs` in that order followed by the literal bytes.
Bytes form_of(const std::vector<Run>& runs, const std::string& literal) {
  Bytes f{static_cast<std::uint8_t>(runs.size())};
  for (const Run& r : runs) {
    f.push_back(r.value);
    f.push_back(r.length);
    f.push_back(static_cast<std::uint8_t>(r.at & 0xFF));
    f.push_back(static_cast<std::uint8_t>((r.at >> 8) & 0xFF));
  }
  f.insert(f.end(), literal.begin(), literal.end());
  return f;
}

// A damaged form is refused by the same checks as pf_unpack, whether it is
// sized alone or mapped, wherever the damage lies against the first piece
// the map joins to another; a refused map sets no output. A sound one maps
// to what packing the mapped record gives, wherever that first joined piece
// lies. Each form is tried in rooms around its record's length.
TEST(PackMap, RefusesWhatUnpackRefusesAndMapsTheRest) {
  const std::vector<Bytes> forms{
      {},                                  // no run count
      {2, 'a', 5, 0, 0},                   // two runs announced, one given
      {2, 'a', 5, 3, 0, 'b', 5, 0, 0},     // runs out of order
      {1, 'a', 5, 0xF0, 0x07},             // run past the room
      {1, 'a', 5, 4, 0, 'x'},              // a gap without its literals
      {1, 'a', 5, 1, 0, 'x', 'y'},         // sound
      {0, 'x', 'y', 'z'},                  // literals only
      {1, 'c', 5, 0xFF, 0xFF},             // a position below 0
      // Sound forms, mapped with 'a' and 'b' becoming one value.
      form_of({{'a', 5, 0}, {'c', 5, 5}, {'d', 6, 10}}, ""),         // nothing joins
      form_of({{'a', 5, 0}, {'b', 5, 5}, {'c', 5, 10}}, "c"),        // the second run joins the first
      form_of({{'c', 5, 0}, {'a', 5, 5}, {'b', 200, 10}}, ""),       // the last run joins
      form_of({{'a', 5, 0}, {'c', 5, 6}}, "b"),                      // a literal joins the run before
      form_of({{'c', 5, 0}, {'d', 5, 10}}, "ababa"),                 // five literals become a run
      form_of({{'c', 5, 0}, {'d', 5, 9}}, "abab"),                   // four stay literals
      form_of({{'c', 5, 0}, {'b', 5, 6}}, "a"),                      // a run joins the literal before
      form_of({{'a', 5, 0}}, "b"),                                   // the tail joins the last run
      form_of({{'c', 5, 0}}, "daab"),                                // three literals of one value stay
      form_of({{'c', 5, 0}}, "dabab"),                               // the tail's end becomes a run
      form_of({{'c', 3, 0}, {'d', 5, 3}}, ""),                       // a short first run
      form_of({{'c', 5, 0}, {'d', 0, 5}, {'e', 5, 5}}, ""),          // a run of no bytes
      form_of({{'a', 255, 0}, {'b', 255, 255}, {'a', 255, 510}}, ""), // a stretch cut at kMaxRun
      form_of({{'a', 255, 0}, {'a', 90, 255}, {'c', 5, 345}}, ""),  // the cut stretch was there before
      form_of({{'a', 254, 0}, {'b', 90, 254}}, ""),                  // a run joins a shorter one
      form_of({{'a', 255, 0}, {'b', 4, 255}}, ""),                   // a short run after a full one
      form_of({{'a', 255, 0}, {'c', 5, 256}}, "b"),                  // a literal after a full run
      form_of({{'a', 255, 0}, {'c', 5, 256}}, "c"),                  // a run joins the literal after a full run
      form_of({{'c', 5, 0}, {'a', 255, 6}, {'b', 255, 261}}, "a"),   // ... and so joins the stretch it goes on
      // Damaged ones, the damage before, at or after the first join.
      form_of({{'c', 5, 0}, {'d', 200, 5}, {'a', 5, 205}, {'b', 5, 210}}, ""),  // a run ends past room 200
      form_of({{'c', 5, 0}, {'a', 200, 5}, {'d', 5, 206}}, "b"),     // so does one a literal joins
      form_of({{'a', 5, 0}, {'b', 5, 5}, {'d', 5, 8}}, ""),          // overlap after the join
      form_of({{'c', 5, 0}, {'d', 5, 3}, {'a', 5, 8}, {'b', 5, 13}}, ""),  // overlap before it
      form_of({{'a', 5, 0}, {'b', 5, 5}, {'d', 5, 12}}, "x"),        // a gap short of literals after it
      form_of({{'a', 5, 0}, {'b', 5, 5}, {'d', 5, 0x7FFF}}, ""),     // a run past every room after it
      form_of({{'a', 5, 0}, {'b', 5, 5}, {'d', 5, 0xFFF0}}, ""),     // a position below 0 after it
  };
  std::array<std::uint8_t, 256> identity{};
  std::array<std::uint8_t, 256> joins{};
  std::array<std::uint8_t, 256> hit{};
  for (int v = 0; v < 256; ++v) {
    identity[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
    joins[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(v);
  }
  joins['a'] = 'x';
  joins['b'] = 'x';
  hit['a'] = 1;
  hit['b'] = 1;
  for (const Bytes& f : forms) {
    const auto packed = static_cast<std::int32_t>(f.size());
    const std::int32_t whole = pf_packed_size(f.data(), packed, kMaxRecord);
    // A room above kMaxRecord counts as kMaxRecord.
    std::vector<std::int32_t> rooms{kMaxRecord, kMaxRecord + 100, 0, 200};
    if (whole > 0) rooms.insert(rooms.end(), {whole, whole - 1});
    for (const std::int32_t room : rooms) {
      const std::string where = std::to_string(f.size()) + " bytes, room " + std::to_string(room);
      const std::int32_t fits = std::min<std::int32_t>(room, kMaxRecord);
      const std::int32_t size = pf_packed_size(f.data(), packed, fits);
      std::array<std::uint8_t, kMaxRecord> rec{};
      auto len = static_cast<std::int16_t>(packed);
      const std::int16_t rc = pf_unpack(f.data(), rec.data(), &len, static_cast<std::int16_t>(fits));
      EXPECT_EQ(size < 0, rc != kPfOk) << where;
      if (rc == kPfOk) {
        EXPECT_EQ(size, len) << where;
      }
      for (const auto* m : {&identity, &joins}) {
        std::array<std::uint8_t, kMaxRecord + 1> dst{};
        std::int16_t plen = -7;
        std::int16_t matched = -7;
        ASSERT_EQ(pf_packmap(f.data(), packed, room, m->data(), hit.data(), dst.data(), &plen, &matched), size)
            << where;
        if (size < 0) {
          EXPECT_EQ(plen, -7) << where;
          EXPECT_EQ(matched, -7) << where;
          continue;
        }
        Bytes mapped(rec.begin(), rec.begin() + size);
        bool any = false;
        for (std::uint8_t& b : mapped) {
          any = any || hit[b] != 0;
          b = (*m)[b];
        }
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + plen), packed_of(mapped)) << where;
        EXPECT_EQ(matched, any ? 1 : 0) << where;
      }
    }
  }
}

// A file of three data blocks of random records under keys "A0000", ...
// (one in ten stored plain, the rest packed), each block filled until the
// next record would not fit: the last one to within a few bytes of its slot
// table, so that rewrites there find no room. *keys gets the keys in order.
std::vector<testkit::Block> random_file(std::mt19937& rng, std::vector<testkit::Key>* keys) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  std::vector<testkit::Entry> entries;
  std::vector<testkit::Block> data;
  for (std::int16_t b = 1; b <= 3; ++b) {
    std::vector<Bytes> stored;
    int fill = kFirstRecord;
    const int slack = b == 3 ? 0 : 60;
    for (int tries = 0; tries < 40; ++tries) {
      Bytes rec = random_record(rng);
      if (rec.size() > 600) rec.resize(static_cast<std::size_t>(pick(0, 600)));
      const Bytes one = pick(0, 9) == 0 ? testkit::stored_plain(rec) : testkit::stored_packed(rec);
      const int slots = static_cast<int>(stored.size()) + 1;
      if (fill + static_cast<int>(one.size()) + slack > testkit::kBlock - 2 - 2 * slots) continue;
      stored.push_back(one);
      fill += static_cast<int>(one.size());
      const testkit::Key k = testkit::numbered("A", static_cast<int>(keys->size()));
      keys->push_back(k);
      entries.push_back({k, b, static_cast<std::int16_t>(stored.size())});
    }
    data.push_back(testkit::data_block(stored));
  }
  std::vector<testkit::Block> blocks = testkit::index_chain({entries}, 4);
  blocks.insert(blocks.end(), data.begin(), data.end());
  return blocks;
}

struct Outcome {
  std::int16_t rc = 0;
  std::int16_t matched = 0;
  std::int16_t written = 0;
  bool operator==(const Outcome&) const = default;
};

class MapWrite : public testkit::FileTest {};

TEST_F(MapWrite, ChangesTheFileAsTheReadAndTheWriteDo) {
  std::mt19937 rng(0x3b71);
  int in_place = 0;
  int moved = 0;
  int unpacked = 0;
  for (int round = 0; round < 300; ++round) {
    std::vector<testkit::Key> keys;
    const std::vector<testkit::Block> blocks = random_file(rng, &keys);
    keys.push_back(testkit::numbered("A", 9999));  // not there
    const Map m = random_map(rng);
    std::array<std::uint8_t, kMaxRecord + 1> scratch{};

    open(blocks);
    std::vector<Outcome> fused;
    for (const testkit::Key& k : keys) {
      Outcome o;
      o.rc = pf_mapwrite(h_, k.data(), m.value.data(), m.hit.data(), scratch.data(), &o.matched, &o.written);
      fused.push_back(o);
    }
    ASSERT_EQ(pf_flush(h_), kPfOk);
    const Bytes by_one = testkit::checkpoint(h_);

    open(blocks);
    std::vector<Outcome> apart;
    for (const testkit::Key& k : keys) {
      Outcome o;
      std::int16_t plen = 0;
      std::int16_t len = 0;
      const auto before = where(k);
      o.rc = pf_readmap(h_, k.data(), m.value.data(), m.hit.data(), scratch.data(), &plen, &len, &o.matched);
      if (o.rc == kPfOk && o.matched != 0) {
        o.written = pf_writepacked(h_, scratch.data(), plen, len, k.data());
        if (where(k) != before) {
          ++moved;
        } else {
          ++in_place;
        }
      }
      if (o.rc == kPfUnpacked) ++unpacked;
      apart.push_back(o);
    }
    ASSERT_EQ(pf_flush(h_), kPfOk);
    const Bytes by_two = testkit::checkpoint(h_);

    for (std::size_t i = 0; i < keys.size(); ++i) {
      ASSERT_EQ(fused[i], apart[i]) << "round " << round << ", key " << i;
    }
    ASSERT_EQ(by_one, by_two) << "round " << round;
  }
  EXPECT_GT(in_place, 500);  // rewritten where they lie
  EXPECT_GT(moved, 20);      // grown past the room of their block
  EXPECT_GT(unpacked, 20);
}

}  // namespace
