// The integrity verifier: a sound file passes, every single fault is named in
// words that point at the block and slot or entry, and damaged or random
// images never make it read outside the image.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/ut.h"
#include "recmgr/pf_internal.h"
#include "recmgr/testing/testkit.h"

namespace {

using testkit::Block;
using testkit::Bytes;
using testkit::kBlock;
using testkit::key;

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The sound file of the tests:
//   block 0  index: "aa0001"->1/1, "aa0002"->1/3, "bb0001"->2/2; next 3; count 4
//   block 1  data: slot 1 packed, slot 2 free, slot 3 packed with runs
//   block 2  data: slot 1 a table record lying second, slot 2 packed lying first
//   block 3  index: "cc0001"->2/1; prev 0
struct SoundFile {
  // Position in the vector is the block number that links and index entries use.
  std::vector<Block> blocks;
  std::int16_t b1_slot1 = 0;  // record offsets, for the fault cases
  std::int16_t b1_slot3 = 0;
  std::int16_t b2_table = 0;
};

// Writes a little-endian word at a byte offset within the block. The tests use these offsets: 1
// fill, 3 block count, 5 prev, 7 next, 9 first index entry, with its block number at +6 and its
// slot number at +8. Entries are 10 bytes apart, so the second begins at 19.
void set_word(Block& b, int off, std::int16_t v) { put_le16(&b[static_cast<std::size_t>(off)], v); }
// Slot words grow downward from the slot count, which is the last word of the block. With
// 2048-byte blocks the count is at 2046, slot 1 at 2044 and slot 3 at 2040. That is why 2040 is
// the highest fill allowed with three slots.
int slot_at(int s) { return kBlock - 2 - 2 * s; }

// Builds the file anew on each call, so a test may damage its copy without affecting another. Each
// used slot is named by exactly one index entry and the records leave no gaps; a change here that
// breaks either rule makes the undamaged file fail.
SoundFile sound_file() {
  SoundFile f;
  // Twelve literal bytes pack to 13, and the length word makes 15. The record fills offsets 3 to
  // 17, so the next one begins at 18.
  const Bytes first = testkit::stored_packed(text("first record"));
  // Unpacks to 5 + 300 + 7 + 1 = 313 bytes. The 300 spaces are more than one run covers; the fault
  // that moves a run relies on the first one being 255 bytes long.
  Bytes long_rec = text("runs:");
  long_rec.insert(long_rec.end(), 300, ' ');
  long_rec.insert(long_rec.end(), 7, 'x');
  long_rec.push_back('!');
  const Bytes third = testkit::stored_packed(long_rec);
  Block b1 = testkit::data_block({first, third});
  // Slot 2 is freed: slot 3 takes the second record.
  set_word(b1, slot_at(3), testkit::word(b1, slot_at(2)));
  // Only after slot 3 has taken the offset may slot 2 be overwritten; -1 marks it free.
  set_word(b1, slot_at(2), -1);
  // data_block counted two records. Without a count of 3, the entry for "aa0002" would name a slot
  // beyond the table.
  set_word(b1, kBlock - 2, 3);
  // Read after the slots are rearranged, so the offsets belong to the final slot numbers: 3 for
  // slot 1 and 18 for slot 3.
  f.b1_slot1 = testkit::word(b1, slot_at(1));
  f.b1_slot3 = testkit::word(b1, slot_at(3));

  const Bytes packed = testkit::stored_packed(text("panel name and more"));
  // Three entries of width 3 take (3 + 2) * 3 + 4 = 19 bytes. Read as a plain record, the count
  // and width bytes give 0x0303 = 771 bytes, which runs past the fill, so only the table reading
  // fits.
  const Bytes table = testkit::stored_table(3, {{1, text("abc")}, {5, text("def")}, {9, text("ghi")}});
  Block b2 = testkit::data_block({packed, table});
  // Slots in the opposite order of the records they name.
  const std::int16_t s1 = testkit::word(b2, slot_at(1));
  set_word(b2, slot_at(1), testkit::word(b2, slot_at(2)));
  // s1 holds the old offset of slot 1, which the line before has overwritten.
  set_word(b2, slot_at(2), s1);
  // Taken after the swap, so this is the table record's offset and not that of the packed record
  // before it.
  f.b2_table = testkit::word(b2, slot_at(1));

  f.blocks = {
      testkit::index_block({{key("aa0001"), 1, 1}, {key("aa0002"), 1, 3}, {key("bb0001"), 2, 2}}, -1, 3, 4),
      b1,
      b2,
      testkit::index_block({{key("cc0001"), 2, 1}}, 0, -1),
  };
  return f;
}

// Joins the blocks with nothing between them, because the verifier finds block b at b times the
// block size.
Bytes image_of(const std::vector<Block>& blocks) {
  Bytes out;
  for (const Block& b : blocks) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Runs the verifier and checks on every call that its result agrees with its list: 0 with no
// problems, 1 with at least one. The result pointer may be null when the caller needs only the
// problems.
std::vector<std::string> verify(const Bytes& image, std::int16_t* result = nullptr) {
  std::vector<std::string> problems;
  const std::int16_t r = pf_verify_image(image.data(), image.size(), &problems);
  if (result != nullptr) *result = r;
  EXPECT_EQ(r, problems.empty() ? 0 : 1);
  return problems;
}

std::string joined(const std::vector<std::string>& problems) {
  std::string s;
  for (const std::string& p : problems) s += "  " + p + "\n";
  return s;
}

TEST(PfVerify, ASoundFilePasses) {
  // Starts as a value the verifier does not return, so a result that was never stored cannot pass
  // as 0.
  std::int16_t r = -9;
  const std::vector<std::string> problems = verify(image_of(sound_file().blocks), &r);
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(problems.empty()) << joined(problems);
}

// The smallest file that passes: an empty index block with no links either way and a block count
// of 1, counting itself.
TEST(PfVerify, ANewFileOfBlock0AlonePasses) {
  std::int16_t r = -9;
  const auto problems = verify(image_of({testkit::index_block({}, -1, -1, 1)}), &r);
  EXPECT_EQ(r, 0) << joined(problems);
}

TEST(PfVerify, ReadsTheFileAtAPath) {
  const std::string path = testkit::temp_path("sound.pan");
  testkit::write_file(path, sound_file().blocks);
  std::vector<std::string> problems;
  EXPECT_EQ(pf_verify(path.c_str(), &problems), 0) << joined(problems);
  // An unreadable file gives -1, distinct from the 1 of a damaged one. pf_verify returns before
  // the check begins, so nothing is added to the list.
  EXPECT_EQ(pf_verify(testkit::temp_path("missing.pan").c_str(), &problems), -1);
}

// Plain unpacked records (a count word, then the bytes) share the length word
// 0 with table records; the verifier takes whichever layout ends where the
// next record begins (or at the fill), so both kinds pass wherever they lie.
TEST(PfVerify, PlainUnpackedRecordsPassWhereverTheyLie) {
  // Its count word 10 reads as 10 entries of width 0, which would take (0 + 2) * 10 + 4 = 24 bytes
  // instead of the 14 stored.
  const Bytes plain10 = testkit::stored_plain(text("ten bytes!"));    // table reading: 10 entries of width 0
  const Bytes plain3 = testkit::stored_plain(text("abc"));            // table reading: 3 entries of width 0
  const Bytes table = testkit::stored_table(3, {{1, text("abc")}});
  const Bytes packed = testkit::stored_packed(text("packed"));
  const std::vector<std::vector<Bytes>> layouts = {
      {plain10},                   // alone: ends at the fill
      {plain10, plain3},           // first and last
      {packed, plain3, table},     // between others
      {table, plain10, packed},
  };
  // In {packed, plain3, table} both readings fit. plain3 lies at 12 and would end at 22 as a table
  // or at 19 as plain; the next record begins at 19, so the layout pass takes the plain size. In
  // the other layouts the table reading of each plain record runs past the fill and is dropped
  // earlier.
  for (const auto& records : layouts) {
    std::vector<testkit::Entry> entries;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Names the records in slot order. The digit keeps the keys six bytes long and rising, as
      // long as a layout has at most ten records.
      entries.push_back({key("pl000" + std::to_string(i)), 1, static_cast<std::int16_t>(i + 1)});
    }
    const auto problems = verify(image_of({testkit::index_block(entries, -1, -1, 2), testkit::data_block(records)}));
    EXPECT_TRUE(problems.empty()) << joined(problems);
  }

  // A plain record whose count word says more than it holds still shows:
  // neither layout ends where the next record begins.
  Bytes short_plain = plain10;
  // The record still occupies 14 bytes, from 3 to 17, but now claims 7. It would end at 14 as
  // plain or at 21 as a table of 7 empty entries. Neither is 17, so the table size stays and the
  // record at 17 is reported as an overlap.
  put_le16(&short_plain[2], 7);
  const auto problems = verify(image_of({testkit::index_block({{key("pl0000"), 1, 1}, {key("pl0001"), 1, 2}}, -1, -1, 2),
                                         testkit::data_block({short_plain, packed})}));
  EXPECT_NE(joined(problems).find("block 1: slot 2 at offset 17 overlaps the record of slot 1"), std::string::npos)
      << joined(problems);
}

// One fault: a change to the blocks of the sound file, or to its image.
struct Fault {
  // Shown by SCOPED_TRACE when the case fails; it plays no part in the check.
  const char* rule;
  // Runs before the blocks are joined. Left empty when the fault is in the image alone.
  std::function<void(SoundFile&)> on_blocks;
  // Runs on the joined bytes, for faults of length that whole blocks cannot express.
  std::function<void(Bytes&)> on_image;
  std::string expected;  // a fragment of one reported problem
};

using BlockChange = std::function<void(Block&, const SoundFile&)>;

// Turns a change to one block into a change to the whole file. The change also receives the
// SoundFile, so it can find a record by its stored offset. Both b and fn are captured by value
// because the result is kept in the table after this call has returned.
std::function<void(SoundFile&)> blk(int b, BlockChange fn) {
  return [b, fn](SoundFile& f) { fn(f.blocks[static_cast<std::size_t>(b)], f); };
}

// Fills the six key bytes of an entry, counted from 0 here although the reports count from 1. The
// block and slot numbers after the key stay intact, so the entry still names its record.
void set_key(Block& b, int entry, std::uint8_t fill_byte) {
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(9 + 10 * entry + i)] = fill_byte;
}

// Each case damages a fresh file and looks for one expected fragment among the reports. One fault
// may cause several: with block 0's next link set to -1, block 3 is reported as unreachable, and
// slot 1 of block 2 as unnamed because its entry is no longer read.
TEST(PfVerify, NamesEverySingleFault) {
  const std::vector<Fault> faults = {
      // File length and block 0.
      {"the file is empty", nullptr, [](Bytes& img) { img.clear(); }, "the file is empty"},
      {"a block cut short", nullptr, [](Bytes& img) { img.resize(img.size() + 100, ' '); },
       "the file length 8292 is not a multiple of 2048: the last block is cut short after 100 bytes"},
      {"less than one block", nullptr, [](Bytes& img) { img.resize(1000); }, "no block 0"},
      {"block count differs from the file",
       blk(0, [](Block& b, const SoundFile&) { set_word(b, 3, 5); }), nullptr,
       "block 0: block count says 5 but the file has 4 blocks"},
      {"block 0 must be an index block", blk(0, [](Block& b, const SoundFile&) { b[0] = 'T'; }), nullptr,
       "block 0: type is 'T', not the index block type 'I'"},
      {"block 0 has no predecessor", blk(0, [](Block& b, const SoundFile&) { set_word(b, 5, 2); }), nullptr,
       "block 0: prev link is 2, not -1"},
      {"more than 250 blocks",
       [](SoundFile& f) {
         while (f.blocks.size() < 251) f.blocks.push_back(testkit::data_block({}));
         // Brings the block count into line with the 251 blocks, so that the limit is tested
         // without a count mismatch. The added blocks are empty and have no slots that an entry
         // would need to name.
         set_word(f.blocks[0], 3, 251);
       },
       nullptr,
       "the file has 251 blocks, more than the limit of 250"},
      // The index chain.
      {"next link outside the file", blk(0, [](Block& b, const SoundFile&) { set_word(b, 7, 9); }), nullptr,
       "block 0: next link 9 points outside the file (4 blocks)"},
      {"a loop in the chain", blk(3, [](Block& b, const SoundFile&) { set_word(b, 7, 0); }), nullptr,
       "block 3: next link 0 leads back into the index chain (a loop)"},
      {"prev and next disagree", blk(3, [](Block& b, const SoundFile&) { set_word(b, 5, 1); }), nullptr,
       "block 3: prev link is 1 but the block follows block 0 in the index chain"},
      {"a chained block that is a data block", blk(0, [](Block& b, const SoundFile&) { set_word(b, 7, 1); }), nullptr,
       "block 1: reached by the next link of block 0 but its type is 'T'"},
      {"index fill not on an entry boundary", blk(3, [](Block& b, const SoundFile&) { set_word(b, 1, 10); }), nullptr,
       "block 3: index fill 10 is not 9 + 10 * n"},
      {"index fill past the last entry that fits",
       blk(3, [](Block& b, const SoundFile&) { set_word(b, 1, 2049); }), nullptr, "block 3: index fill 2049"},
      {"index fill negative", blk(0, [](Block& b, const SoundFile&) { set_word(b, 1, -1); }), nullptr,
       "block 0: index fill -1"},
      {"an index block outside the chain", blk(0, [](Block& b, const SoundFile&) { set_word(b, 7, -1); }), nullptr,
       "block 3: index block not reachable from the index chain"},
      // Keys.
      {"keys out of order within a block", blk(0, [](Block& b, const SoundFile&) { b[9 + 10 * 1] = 'c'; }), nullptr,
       "block 0: entry 3 (key \"bb0001\") is not greater than the key before it (block 0 entry 2, key \"ca0002\")"},
      {"equal keys across blocks",
       blk(3, [](Block& b, const SoundFile&) {
         // Turns "cc0001" into "bb0001", the last key of block 0. Block 3 follows block 0 in the
         // chain, so the two are compared across the blocks, and equal keys break the order too.
         b[9] = 'b';
         b[10] = 'b';
       }), nullptr,
       "block 3: entry 1 (key \"bb0001\") is not greater than the key before it (block 0 entry 3"},
      {"the all-zero key is never stored", blk(0, [](Block& b, const SoundFile&) { set_key(b, 0, 0x00); }), nullptr,
       "block 0: entry 1 (key \"\\x00\\x00\\x00\\x00\\x00\\x00\"): six 0x00 bytes are never a stored key"},
      {"the all-0xFF key is never stored", blk(3, [](Block& b, const SoundFile&) { set_key(b, 0, 0xFF); }), nullptr,
       "block 3: entry 1 (key \"\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\"): six 0xFF bytes are never a stored key"},
      // Block types and data block structure.
      {"a block of no known type", blk(2, [](Block& b, const SoundFile&) { b[0] = 'X'; }), nullptr,
       "block 2: type is 'X', neither an index block 'I' nor a data block 'T'"},
      {"slot count beyond the block", blk(1, [](Block& b, const SoundFile&) { set_word(b, kBlock - 2, 2000); }), nullptr,
       "block 1: slot count 2000 does not fit in the block"},
      {"negative slot count", blk(1, [](Block& b, const SoundFile&) { set_word(b, kBlock - 2, -1); }), nullptr,
       "block 1: slot count -1 does not fit in the block"},
      {"data fill below the first record", blk(1, [](Block& b, const SoundFile&) { set_word(b, 1, 2); }), nullptr,
       "block 1: fill 2 is outside the record area (3 .. 2040)"},
      {"data fill into the slot table", blk(1, [](Block& b, const SoundFile&) { set_word(b, 1, 2041); }), nullptr,
       "block 1: fill 2041 is outside the record area (3 .. 2040)"},
      {"slot past the fill",
       blk(1, [](Block& b, const SoundFile&) { set_word(b, slot_at(3), 1990); }), nullptr,
       "block 1: slot 3 points past the fill (offset 1990, fill "},
      {"slot before the first record", blk(1, [](Block& b, const SoundFile&) { set_word(b, slot_at(1), 1); }), nullptr,
       "block 1: slot 1 holds offset 1, before the first record"},
      // Index entries against the data blocks.
      {"entry names a block outside the file",
       blk(0, [](Block& b, const SoundFile&) { set_word(b, 9 + 6, 7); }), nullptr,
       "block 0: entry 1 (key \"aa0001\") names block 7, outside the file (4 blocks)"},
      {"entry names an index block", blk(0, [](Block& b, const SoundFile&) { set_word(b, 9 + 6, 3); }), nullptr,
       "block 0: entry 1 (key \"aa0001\") names block 3, which is not a data block"},
      {"entry names a slot beyond the slot count",
       blk(0, [](Block& b, const SoundFile&) { set_word(b, 9 + 8, 4); }), nullptr,
       "block 0: entry 1 (key \"aa0001\") names slot 4 of block 1, which has 3 slots"},
      {"entry names slot 0", blk(0, [](Block& b, const SoundFile&) { set_word(b, 9 + 8, 0); }), nullptr,
       "names slot 0 of block 1, which has 3 slots"},
      {"entry names a free slot", blk(0, [](Block& b, const SoundFile&) { set_word(b, 9 + 8, 2); }), nullptr,
       "block 0: entry 1 (key \"aa0001\") names slot 2 of block 1, which is free"},
      {"two entries name one slot", blk(0, [](Block& b, const SoundFile&) { set_word(b, 19 + 8, 1); }), nullptr,
       "block 1: slot 1 is named by two index entries (block 0 entry 1 and block 0 entry 2)"},
      {"a used slot no entry names", blk(0, [](Block& b, const SoundFile&) { set_word(b, 19 + 8, 1); }), nullptr,
       "block 1: slot 3 (offset "},
      // Record layout.
      {"space left after the last record", blk(1, [](Block& b, const SoundFile&) {
         // The fill grows by 5 while the last record stays as it is, and still lies below the slot
         // table. The block therefore reaches the layout pass, which finds the record ending 5
         // bytes early.
         set_word(b, 1, static_cast<std::int16_t>(testkit::word(b, 1) + 5));
       }), nullptr,
       "block 1: the last record (slot 3) ends at "},
      {"a gap between records",
       blk(1, [](Block& b, const SoundFile& f) {
         // Length 13 becomes 12, so the record ends at 3 + 2 + 12 = 17 while slot 3 begins at 18,
         // leaving one byte.
         set_word(b, f.b1_slot1, static_cast<std::int16_t>(testkit::word(b, f.b1_slot1) - 1));
       }), nullptr,
       "block 1: 1 unused byte at offset 17 before the record of slot 3"},
      {"records overlapping",
       blk(1, [](Block& b, const SoundFile& f) {
         // Length 14 makes the first record end at 19, one byte into slot 3's record at 18.
         set_word(b, f.b1_slot1, static_cast<std::int16_t>(testkit::word(b, f.b1_slot1) + 1));
       }), nullptr,
       "block 1: slot 3 at offset "},
      {"negative length word", blk(1, [](Block& b, const SoundFile& f) { set_word(b, f.b1_slot3, -4); }), nullptr,
       "block 1: slot 3: length word -4 at offset "},
      {"packed record past the fill", blk(1, [](Block& b, const SoundFile& f) { set_word(b, f.b1_slot3, 1500); }), nullptr,
       "block 1: slot 3: packed record of length 1500 at offset "},
      {"packed form that does not unpack",
       blk(1, [](Block& b, const SoundFile& f) { b[static_cast<std::size_t>(f.b1_slot1 + 2)] = 200; }), nullptr,
       "block 1: slot 1: packed form of length 13 at offset 3 does not unpack within 2042 bytes"},
      {"run reaching past 2042 bytes",
       blk(1, [](Block& b, const SoundFile& f) {
         // The first run of slot 3 moved to position 2000: its 255 bytes end past 2042.
         set_word(b, f.b1_slot3 + 2 + 3, 2000);
       }), nullptr,
       "block 1: slot 3: packed form of length "},
      {"table record past the fill",
       blk(2, [](Block& b, const SoundFile& f) { b[static_cast<std::size_t>(f.b2_table + 2)] = 200; }), nullptr,
       "block 2: slot 1: table record of 200 entries of width 3 at offset "},
  };
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.rule);
    SoundFile f = sound_file();
    // An empty std::function throws when called, so each hook is tested first.
    if (fault.on_blocks) fault.on_blocks(f);
    Bytes image = image_of(f.blocks);
    if (fault.on_image) fault.on_image(image);
    std::int16_t r = 0;
    const auto problems = verify(image, &r);
    EXPECT_EQ(r, 1);
    bool seen = false;
    // Any report may hold the fragment; extra reports caused by the same fault do not fail the
    // case.
    for (const std::string& p : problems) seen = seen || p.find(fault.expected) != std::string::npos;
    EXPECT_TRUE(seen) << "expected a problem containing: " << fault.expected << "\nreported:\n" << joined(problems);
  }
}

// ---- Damaged and random images ----

// Checks one image under the sanitizer: the verifier answers 0 or 1, and 1
// exactly when it reported something.
void verify_any(const Bytes& image) {
  std::vector<std::string> problems;
  const std::int16_t r = pf_verify_image(image.data(), image.size(), &problems);
  ASSERT_TRUE(r == 0 || r == 1);
  ASSERT_EQ(r == 1, !problems.empty());
  for (const std::string& p : problems) ASSERT_FALSE(p.empty());
}

// Overwrites a few bytes of a good file, so most of the structure still holds and the verifier
// gets beyond its first checks. The constant seed repeats the same generator sequence on each run.
TEST(PfVerify, DamagedCopiesOfASoundFileNeverCrash) {
  std::mt19937 rng(4711);
  // Both bounds are included.
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const Bytes sound = image_of(sound_file().blocks);
  for (int iter = 0; iter < 1500; ++iter) {
    // Each round starts from the undamaged bytes, so damage does not build up over the rounds.
    Bytes image = sound;
    for (int k = pick(1, 12); k > 0; --k) {
      // Mostly the header fields and slot tables, where damage leads somewhere.
      const int block = pick(0, 3);
      // One time in three any byte of the block is hit. Otherwise it is evenly either bytes 0 to
      // 40, which hold the header and the three entries of block 0, or the last 12 bytes, which
      // hold the slot count and the slot words.
      const int off = pick(0, 2) == 0 ? pick(0, kBlock - 1) : (pick(0, 1) == 0 ? pick(0, 40) : pick(kBlock - 12, kBlock - 1));
      // Half the values are 0 to 4, which often make believable block and slot numbers; 4 is just
      // past the last block.
      image[static_cast<std::size_t>(block * kBlock + off)] = static_cast<std::uint8_t>(pick(0, 1) ? pick(0, 255) : pick(0, 4));
    }
    // One image in ten is cut to a random length, possibly 0. This comes after the damage because
    // the offsets above assume the full four blocks.
    if (pick(0, 9) == 0) image.resize(static_cast<std::size_t>(pick(0, static_cast<int>(image.size()))));
    verify_any(image);
  }
}

TEST(PfVerify, RandomImagesNeverCrash) {
  std::mt19937 rng(1234);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (int iter = 0; iter < 300; ++iter) {
    const int blocks = pick(0, 6);
    // One image in five may gain up to 50 trailing bytes, a last block cut short. With no blocks
    // at all, the image can be empty or shorter than one block.
    Bytes image(static_cast<std::size_t>(blocks * kBlock + (pick(0, 4) == 0 ? pick(0, 50) : 0)));
    for (std::uint8_t& b : image) b = static_cast<std::uint8_t>(rng());
    // Plausible headers, so that the chain and the slot tables are followed.
    for (int b = 0; b < blocks; ++b) {
      std::uint8_t* p = image.data() + static_cast<std::size_t>(b) * kBlock;
      // Block 0 has to be of type 'I', or the verifier would stop right there. About a third of
      // the others are index blocks too, so links have something to reach.
      p[0] = (b == 0 || pick(0, 2) == 0) ? 'I' : 'T';
      if (p[0] == 'I') {
        // 203 entries end at 2039 and fit; 204 would end at 2049, one byte past the block, so the
        // refusal of an overlong fill is reached as well.
        put_le16(p + 1, static_cast<std::int16_t>(9 + 10 * pick(0, 204)));
        put_le16(p + 5, static_cast<std::int16_t>(b == 0 ? -1 : pick(-1, blocks)));
        // Covers the end of the chain (-1), links back to earlier blocks, and the number just past
        // the last block.
        put_le16(p + 7, static_cast<std::int16_t>(pick(-1, blocks)));
        // Fills every entry position that fits, whatever fill was drawn, so each entry read has a
        // believable block and slot number. The keys stay random.
        for (int e = 0; e < 203; ++e) {
          put_le16(p + 9 + 10 * e + 6, static_cast<std::int16_t>(pick(-1, blocks)));
          put_le16(p + 9 + 10 * e + 8, static_cast<std::int16_t>(pick(-1, 8)));
        }
      } else {
        // Ranges from below the first record offset, 3, to just past the end of the block.
        put_le16(p + 1, static_cast<std::int16_t>(pick(0, kBlock + 2)));
        put_le16(p + kBlock - 2, static_cast<std::int16_t>(pick(-1, 8)));
        // Sets all eight slot words even when the count is lower. The range takes in -1 for a free
        // slot, -2 and 0 to 2 as offsets before the first record, and offsets up to the block
        // size.
        for (int s = 1; s <= 8; ++s) put_le16(p + kBlock - 2 - 2 * s, static_cast<std::int16_t>(pick(-2, kBlock)));
      }
    }
    // What a random image should report is not known, so only the agreement between result and
    // list is checked.
    verify_any(image);
  }
}

}  // namespace
