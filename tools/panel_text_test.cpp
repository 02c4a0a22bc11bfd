// The text form of panel files: what dump prints for each storage form, that
// load builds what the text says (and refuses bad text by line, leaving no
// file), that dump gives back the text load took, and that damaged files
// fail cleanly, in the library and in the vxpanel program.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/ut.h"
#include "recmgr/pf.h"
#include "recmgr/pf_format.h"
#include "recmgr/testing/testkit.h"
#include "tools/panel_text.h"
#include "tools/testing/testrun.h"

namespace {

namespace fs = std::filesystem;
using testkit::Block;
using testkit::Bytes;
using testkit::key;

class PanelText : public ::testing::Test {
 protected:
  void SetUp() override {
    bc_reset_pool();
    pf_init();
  }
  void TearDown() override { bc_reset_pool(); }
};

// A fresh empty directory for files a case builds.
std::string fresh_dir(const std::string& name) {
  const std::string d = testkit::temp_path(name);
  fs::create_directories(d);
  return d;
}

std::vector<std::string> dir_entries(const std::string& d) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename().string());
  return names;
}

std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Loads `text` into a new file and returns its dump ("" and a failure when either step fails).
std::string load_and_dump(const std::string& text, const std::string& path) {
  std::string error;
  const std::int16_t loaded = pt_load(text, "in.txt", path.c_str(), &error);
  EXPECT_EQ(loaded, kPtOk) << error;
  if (loaded != kPtOk) return {};
  std::string out;
  const std::int16_t dumped = pt_dump(path.c_str(), &out, &error);
  EXPECT_EQ(dumped, kPtOk) << error;
  return out;
}

void expect_sound(const std::string& path) {
  std::vector<std::string> problems;
  EXPECT_EQ(pf_verify(path.c_str(), &problems), 0) << (problems.empty() ? "" : problems.front());
}

// ---- The text itself ----

TEST(PanelTextForm, ParseOfFormattedTextGivesTheSameRecords) {
  // Escapes in keys, folds at the run threshold, wrapping, empty records
  // and entries, negative ids.
  const std::string text =
      "# panel file: 4 records\n"
      "\n"
      "# \\x00\"\\ : a record of no kind vxcustom recolours\n"
      "record \"\\x00\\\"\\\\ ~\\xff\" packed 0\n"
      "\n"
      "# AAAA: a record of no kind vxcustom recolours\n"
      "record \"AAAAAA\" packed 128\n"
      "  01 02 02 03 03 03 04*4 00*40 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f\n"
      "  20 21 22 23 24 25 26 27 28 29 2a 2b 2c 2d 2e 2f 30 31 32 33 34 35 36 37 38\n"
      "  39 3a 3b 3c 3d 3e 3f 40 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50 51\n"
      "  52 53 ff*10\n"
      "\n"
      "# AAAA: a record of no kind vxcustom recolours\n"
      "record \"AAAAAB\" plain 3\n"
      "  ab cd ef\n"
      "\n"
      "# ABCD: field-table group 55\n"
      "record \"ABCD\\x007\" table width 2 entries 3\n"
      "  entry -32768: 00 01\n"
      "  entry 0: ff ff\n"
      "  entry 32767: 07 70\n"
      "\n"
      "end 4 records\n";
  std::vector<pt_record> recs;
  std::string error;
  ASSERT_EQ(pt_parse(text, "t", &recs, &error), kPtOk) << error;
  ASSERT_EQ(recs.size(), 4U);
  EXPECT_EQ(recs[0].key, (pt_key{0x00, '"', '\\', ' ', '~', 0xFF}));
  EXPECT_EQ(recs[1].bytes.size(), 128U);
  EXPECT_EQ(recs[3].key, (pt_key{'A', 'B', 'C', 'D', 0x00, 0x37}));
  EXPECT_EQ(recs[3].entries[0].id, -32768);
  EXPECT_EQ(recs[3].line, 18);
  EXPECT_EQ(pt_format(recs), text);
}

TEST(PanelTextForm, LooseTextIsAccepted) {
  // Comments after items, CRLF line ends, upper-case hex, items split over
  // lines, short runs written as repeats: all the same record.
  const std::string text =
      "record \"KEY001\" packed 6   # a comment\r\n"
      "  0A 0a*2\r\n"
      "# a line of its own\n"
      "\t07 07*1 07 # \"quoted\" in a comment\n"
      "end 1 record\n";
  std::vector<pt_record> recs;
  std::string error;
  ASSERT_EQ(pt_parse(text, "t", &recs, &error), kPtOk) << error;
  ASSERT_EQ(recs.size(), 1U);
  EXPECT_EQ(recs[0].bytes, (std::vector<std::uint8_t>{0x0A, 0x0A, 0x0A, 0x07, 0x07, 0x07}));
  EXPECT_EQ(pt_format(recs), "# panel file: 1 record\n\n# KEY0: a record of no kind vxcustom recolours\n"
            "record \"KEY001\" packed 6\n  0a 0a 0a 07 07 07\n\nend 1 record\n");
}

struct BadText {
  const char* what;
  std::string text;
  int line;
  const char* message;  // part of the message after "NAME:LINE: "
};

TEST_F(PanelText, BadTextIsRefusedByLineAndLeavesNoFile) {
  const std::string ok = "record \"ABCDEF\" packed 2\n  01 02\n";  // lines 1-2
  const std::vector<BadText> cases = {
      {"duplicate key", ok + "\nrecord \"ABCDEF\" packed 1\n  00\n", 4, "already given on line 1"},
      {"six zero bytes", "record \"\\x00\\x00\\x00\\x00\\x00\\x00\" packed 0\n", 1, "six 0x00"},
      {"six ff bytes", ok + "record \"\\xff\\xFF\\xff\\xff\\xff\\xff\" packed 0\n", 3, "six 0xff"},
      {"packed over 2042", "record \"ABCDEG\" packed 2043\n  00*2043\n", 1, "more than the largest record"},
      {"plain over 2042 with its count", "record \"ABCDEG\" plain 2041\n", 1, "more than the largest record"},
      {"plain too big for a block", "record \"ABCDEG\" plain 2036\n", 1, "more than a data block holds"},
      {"table over 2042", "record \"ABCDEG\" table width 54 entries 37\n", 1, "more than the largest record"},
      {"width over 255", "record \"ABCDEG\" table width 256 entries 1\n", 1, "W and N 0 to 255"},
      {"bad hex digit", ok + "record \"ABCDEG\" packed 2\n  01\n  0g\n", 5, "'0g' is neither a hex byte"},
      {"one hex digit", "record \"ABCDEG\" packed 2\n  01 7\n", 2, "bad hex byte '7'"},
      {"repeat of 0", "record \"ABCDEG\" packed 2\n  01 02*0\n", 2, "bad hex byte '02*0'"},
      {"repeat too long", "record \"ABCDEG\" packed 2\n  01*99999\n", 2, "'01*99999'"},
      {"three hex digits", "record \"ABCDEG\" packed 2\n  01 020\n", 2, "bad hex byte '020'"},
      {"unknown escape", "record \"ABC\\qEF\" packed 0\n", 1, "bad escape in key: \\q"},
      {"short hex escape", "record \"ABCDE\\x4\" packed 0\n", 1, "\\x needs two hex digits"},
      {"raw control byte in key", "record \"ABC\tEF\" packed 0\n", 1, "must be written \\x09"},
      {"key of 5 bytes", "record \"ABCDE\" packed 0\n", 1, "the key has 5 bytes, not 6"},
      {"key of 7 bytes", "record \"ABC\\x00EFG\" packed 0\n", 1, "the key has 7 bytes, not 6"},
      {"unquoted key", "record ABCDEF packed 0\n", 1, "double quotes"},
      {"unterminated key", "record \"ABCDEF packed 0\n", 1, "no closing quote"},
      {"text after the key", "record \"ABCDEF\"x packed 0\n", 1, "after the key's closing quote"},
      {"unknown form", "record \"ABCDEF\" zipped 0\n", 1, "unknown storage form 'zipped'"},
      {"fewer bytes than declared", ok + "record \"ABCDEG\" packed 3\n  01 02\nrecord \"ABCDEH\" packed 0\n", 3,
       "has 2 bytes, not 3"},
      {"fewer bytes at the end", "record \"ABCDEG\" plain 3\n  01 02\n", 1, "has 2 bytes, not 3"},
      {"more bytes than declared", "record \"ABCDEG\" packed 3\n  01 02\n  03 04\n", 3, "more bytes than the 3"},
      {"entry shorter than the width",
       "record \"ABCDEG\" table width 3 entries 2\n  entry 1: 01 02\n  entry 2: 01 02 03\n", 2,
       "entry 1 has 2 bytes of data, not the width 3"},
      {"last entry shorter", "record \"ABCDEG\" table width 3 entries 1\n  entry 1: 01 02\n", 2,
       "entry 1 has 2 bytes of data, not the width 3"},
      {"entry longer than the width", "record \"ABCDEG\" table width 3 entries 1\n  entry 7: 01 02\n  03 04\n", 3,
       "entry 7 has more bytes than the width 3"},
      {"more entries than declared",
       "record \"ABCDEG\" table width 0 entries 1\n  entry 1:\n  entry 2:\n", 3, "more entries than the 1"},
      {"fewer entries than declared", "record \"ABCDEG\" table width 0 entries 2\n  entry 1:\n", 1,
       "has 1 entries, not 2"},
      {"id out of range", "record \"ABCDEG\" table width 0 entries 1\n  entry 32768:\n", 2, "ID from -32768"},
      {"entry outside a table", ok + "  entry 1: 01\n", 3, "entry line outside a table record"},
      {"bytes before an entry", "record \"ABCDEG\" table width 1 entries 1\n  01\n", 2, "must follow an entry line"},
      {"bytes before any record", "# intro\n\n  01 02\n" + ok, 3, "bytes outside a record"},
      {"a stray word", ok + "panel MAIN\n", 3, "'panel' is neither a hex byte"},
      {"a short record line", "record \"ABCDEF\"\n", 1, "a record line is"},
  };
  for (const BadText& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = fresh_dir("bad");
    const std::string path = dir + "/out.pnl";
    std::string error;
    EXPECT_EQ(pt_load(c.text, "in.txt", path.c_str(), &error), kPtBadText);
    const std::string where = "in.txt:" + std::to_string(c.line) + ": ";
    EXPECT_EQ(error.rfind(where, 0), 0U) << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_TRUE(dir_entries(dir).empty());
  }
}

TEST_F(PanelText, ARecordTheRecordManagerRefusesNamesItsLineAndLeavesTheOldFile) {
  // 2040 bytes without a run pack to 2041 stored bytes: no data block takes them.
  std::string text = "record \"AAAAAA\" packed 1\n  00\n\nrecord \"BBBBBB\" packed 2040\n";
  for (int i = 0; i < 2040; ++i) text += (i % 2 == 0 ? " 01" : " 02");
  text += "\nend 2 records\n";
  const std::string dir = fresh_dir("refused");
  const std::string path = dir + "/out.pnl";
  write_text(path, "old contents");
  std::string error;
  EXPECT_EQ(pt_load(text, "in.txt", path.c_str(), &error, false, true), kPtBuildFailed);
  EXPECT_EQ(error.rfind("in.txt:4: record \"BBBBBB\" cannot be added", 0), 0U) << error;
  EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"out.pnl"});
  EXPECT_EQ(read_text(path), "old contents");
}

// ---- Dump of hand-built files ----

// One data block holding a packed, a table and a plain record whose slots are
// not in the order of their offsets, so that each unpacked record's extent
// must come from the sorted offsets.
std::vector<Block> three_forms_file() {
  Bytes attr(300, 0x07);
  attr[0] = 0x70;
  for (int i = 200; i < 230; ++i) attr[static_cast<std::size_t>(i)] = 0x1F;
  const Bytes packed = testkit::stored_packed(attr);
  const Bytes table = testkit::stored_table(3, {{-5, {1, 2, 3}}, {1001, {0, 0xFD, 0x1F}}});
  const Bytes plain = testkit::stored_plain({'h', 'e', 'l', 'l', 'o', 0, 0, 0, 0, 0x80});
  Block data = testkit::data_block({table, plain, packed});  // slots 1, 2, 3 in offset order
  // Renumber: the table is slot 3, the plain record slot 1, the packed one slot 2.
  const std::int16_t s1 = testkit::word(data, 2044);
  const std::int16_t s2 = testkit::word(data, 2042);
  const std::int16_t s3 = testkit::word(data, 2040);
  put_le16(&data[2044], s2);
  put_le16(&data[2042], s3);
  put_le16(&data[2040], s1);
  const Block index = testkit::index_block(
      {{key(std::string("CUST\x00\x37", 6)), 1, 3}, {key("CUSTaa"), 1, 2}, {key("CUSTzz"), 1, 1}}, -1, -1, 2);
  return {index, data};
}

TEST_F(PanelText, DumpShowsEachStorageForm) {
  const std::string path = testkit::temp_path("forms.pnl");
  testkit::write_file(path, three_forms_file());
  const Bytes before = testkit::read_bytes(path);
  std::string text;
  std::string error;
  ASSERT_EQ(pt_dump(path.c_str(), &text, &error), kPtOk) << error;
  EXPECT_EQ(text,
            "# panel file: 3 records\n"
            "\n"
            "# CUST: field-table group 55\n"
            "record \"CUST\\x007\" table width 3 entries 2\n"
            "  entry -5: 01 02 03\n"
            "  entry 1001: 00 fd 1f\n"
            "\n"
            "# CUST: attribute record 1 of 1, 300 cells\n"
            "record \"CUSTaa\" packed 300\n"
            "  70 07*79\n"
            "  07*80\n"
            "  07*40 1f*30 07*10\n"
            "  07*60\n"
            "\n"
            "# CUST: a record of no kind vxcustom recolours\n"
            "record \"CUSTzz\" plain 10\n"
            "  68 65 6c 6c 6f 00*4 80\n"
            "\n"
            "end 3 records\n");
  EXPECT_EQ(testkit::read_bytes(path), before);  // read-only

  // What load builds from that text dumps the same.
  EXPECT_EQ(load_and_dump(text, testkit::temp_path("forms2.pnl")), text);
}

TEST_F(PanelText, AnEmptyFileDumpsAsNoRecords) {
  const std::string path = testkit::temp_path("empty.pnl");
  ASSERT_EQ(pf_create(path.c_str()), kPfOk);
  std::string text;
  std::string error;
  ASSERT_EQ(pt_dump(path.c_str(), &text, &error), kPtOk) << error;
  EXPECT_EQ(text, "# panel file: 0 records\n\nend 0 records\n");
  EXPECT_EQ(load_and_dump(text, testkit::temp_path("empty2.pnl")), text);
}

struct Damage {
  const char* what;
  std::vector<Block> blocks;
  std::size_t truncate_to;  // 0: keep every byte
};

std::vector<Damage> damaged_files() {
  const Bytes packed = testkit::stored_packed(Bytes(50, 0x07));
  const auto one = [&](Block data, std::int16_t blk, std::int16_t slot) {
    return std::vector<Block>{testkit::index_block({{key("MAINaa"), blk, slot}}, -1, -1, 2), data};
  };
  std::vector<Damage> d;
  Block t0 = testkit::index_block({}, -1, -1, 1);
  t0[0] = 'T';
  d.push_back({"block 0 not an index block", {t0}, 0});
  d.push_back({"entry names a block past the end", one(testkit::data_block({packed}), 7, 1), 0});
  d.push_back({"entry names block 0", one(testkit::data_block({packed}), 0, 1), 0});
  d.push_back({"slot past the slot count", one(testkit::data_block({packed}), 1, 9), 0});
  Block bad_fill = testkit::data_block({packed});
  put_le16(&bad_fill[1], 2046);  // past slot 1's word at 2044
  d.push_back({"fill past the slot table", one(bad_fill, 1, 1), 0});
  Block bad_slot = testkit::data_block({packed});
  put_le16(&bad_slot[2044], 1990);
  d.push_back({"slot offset past the fill", one(bad_slot, 1, 1), 0});
  Bytes plain = testkit::stored_plain(Bytes(10, 0x41));
  put_le16(&plain[2], 100);  // count word runs past the record
  d.push_back({"unpacked record fits neither form", one(testkit::data_block({plain}), 1, 1), 0});
  Bytes bad_run = {5, 0, 1, 0x07, 200, 0xF0, 0x7F};  // one run at position 0x7FF0
  d.push_back({"packed run out of bounds", one(testkit::data_block({bad_run}), 1, 1), 0});
  d.push_back({"keys out of order",
               {testkit::index_block({{key("MAINaa"), 1, 1}, {key("MAIN\x01\x01"), 1, 2}}, -1, -1, 2),
                testkit::data_block({packed, packed})},
               0});
  d.push_back({"index chain loops",
               {testkit::index_block({{key("AAAAAA"), 2, 1}}, -1, 1, 3),
                testkit::index_block({{key("BBBBBB"), 2, 1}}, 0, 0), testkit::data_block({packed})},
               0});
  d.push_back({"data block cut short", one(testkit::data_block({packed}), 1, 1), 2048 + 1000});
  return d;
}

TEST_F(PanelText, ADamagedFileFailsCleanly) {
  for (const Damage& c : damaged_files()) {
    SCOPED_TRACE(c.what);
    const std::string path = testkit::temp_path("damaged.pnl");
    testkit::write_file(path, c.blocks);
    if (c.truncate_to > 0) fs::resize_file(path, c.truncate_to);
    const Bytes before = testkit::read_bytes(path);
    std::string text;
    std::string error;
    EXPECT_NE(pt_dump(path.c_str(), &text, &error), kPtOk);
    EXPECT_EQ(error.rfind(path + ": ", 0), 0U) << error;
    EXPECT_GT(error.size(), path.size() + 2);
    const testkit::RunResult run = testkit::run_program(testkit::built("tools/vxpanel"), {"dump", path});
    EXPECT_EQ(run.status, 1);  // a message and exit 1, never a crash
    EXPECT_EQ(testkit::read_bytes(path), before);
  }
}

// ---- Round trips ----

// Records of every form and a range of sizes under distinct random keys.
std::vector<pt_record> random_records(std::mt19937* rng, int count, bool with_plain) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::set<pt_key> keys;
  std::vector<pt_record> recs;
  while (static_cast<int>(recs.size()) < count) {
    pt_record r;
    for (auto& b : r.key) b = static_cast<std::uint8_t>(byte(*rng) % 4 == 0 ? 0 : byte(*rng));
    if (r.key == pt_key{} || r.key == pt_key{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF} || !keys.insert(r.key).second) {
      continue;
    }
    int form = byte(*rng) % 3;
    if (form == 1 && !with_plain) form = 0;
    const bool large = byte(*rng) % 16 == 0;
    if (form == 0) {
      r.form = kPtPacked;
      const int len = large ? 1500 + byte(*rng) * 2 : byte(*rng);
      while (static_cast<int>(r.bytes.size()) < len) {
        const int run = byte(*rng) % 2 == 0 ? 1 : byte(*rng) % 40 + 1;
        r.bytes.insert(r.bytes.end(), static_cast<std::size_t>(std::min(run, len - static_cast<int>(r.bytes.size()))),
                       static_cast<std::uint8_t>(byte(*rng) % 8));
      }
    } else if (form == 1) {
      r.form = kPtPlain;
      // A plain record whose bytes also read as a table (0, 384, 960, 2016
      // data bytes) is dumped as the table; keep to unambiguous sizes.
      const int len = large ? 1000 + byte(*rng) : 1 + byte(*rng) % 200;
      for (int i = 0; i < len; ++i) r.bytes.push_back(static_cast<std::uint8_t>(byte(*rng)));
    } else {
      r.form = kPtTable;
      r.width = static_cast<std::uint8_t>(large ? 54 : byte(*rng) % 12);
      const int n = large ? 18 : byte(*rng) % 6;
      std::int16_t id = static_cast<std::int16_t>(byte(*rng) * 8 - 1000);
      for (int i = 0; i < n; ++i) {
        pt_entry e;
        e.id = id;
        id = static_cast<std::int16_t>(id + 1 + byte(*rng) % 3);
        for (int k = 0; k < r.width; ++k) e.data.push_back(static_cast<std::uint8_t>(byte(*rng) % 3 == 0 ? byte(*rng) : 0));
        r.entries.push_back(e);
      }
    }
    recs.push_back(r);
  }
  return recs;
}

TEST_F(PanelText, GeneratedFilesRoundTripInKeyOrder) {
  std::mt19937 rng(20240605);
  // The integrity verifier reads every unpacked record as a table record, so
  // files with plain records are checked by their dump alone.
  for (const auto& [count, with_plain] : std::vector<std::pair<int, bool>>{{1, true}, {30, true}, {450, true},
                                                                          {30, false}, {450, false}}) {
    SCOPED_TRACE(std::to_string(count) + (with_plain ? " with plain records" : ""));
    std::vector<pt_record> recs = random_records(&rng, count, with_plain);
    const std::string path = testkit::temp_path("gen.pnl");
    const std::string dumped = load_and_dump(pt_format(recs), path);  // added in generated order
    std::sort(recs.begin(), recs.end(), [](const pt_record& a, const pt_record& b) { return a.key < b.key; });
    EXPECT_EQ(dumped, pt_format(recs));
    if (!with_plain) expect_sound(path);
    // The dump loads into a file (added in key order this time) with the same dump.
    EXPECT_EQ(load_and_dump(dumped, testkit::temp_path("gen2.pnl")), dumped);
  }
}

// The longest line a text may hold is as long with a CR LF ending as with
// LF, whether it comes whole or in pieces.
TEST_F(PanelText, TheLongestLineIsTheSameWithEitherEnding) {
  for (const char* ending : {"\n", "\r\n"}) {
    for (const std::size_t length : {kPtMaxLine, kPtMaxLine + 1}) {
      SCOPED_TRACE(std::to_string(length) + (ending[0] == '\r' ? " CR LF" : " LF"));
      const std::string text = "#" + std::string(length - 1, 'x') + ending + "end 0 records" + ending;
      const std::string in = testkit::temp_path("long.txt");
      testkit::write_bytes(in, Bytes(text.begin(), text.end()));
      const std::string out = testkit::temp_path("long.pnl");
      std::filesystem::remove(out);
      for (const std::size_t piece : {std::size_t{0}, std::size_t{4096}}) {
        pt_load_how how;
        how.piece = piece;
        std::string error;
        const std::int16_t rc = pt_load_file(in.c_str(), out.c_str(), how, &error);
        EXPECT_EQ(rc, length == kPtMaxLine ? kPtOk : kPtBadText) << error;
        if (rc != kPtOk) {
          EXPECT_NE(error.find("long.txt:1: the line is longer"), std::string::npos) << error;
        }
      }
    }
  }
}

// A load builds the whole file in the pool. Once every buffer holds a new
// block, the data block chosen for the next record may be one that has left
// the pool, and fetching it finds no buffer until the new blocks are written;
// these generated files (about 200 blocks) each met that at some record.
// The full-sized files among them fit in the 250 blocks only with their
// index blocks full, as loading them in key order leaves them.
TEST_F(PanelText, LargeGeneratedFilesLoadFromTheirDump) {
  const std::vector<std::vector<std::string>> shapes = {
      {"--mixed", "--seed", "2"}, {"--mixed", "--seed", "11"}, {"--max", "--seed", "2"}, {"--max", "--seed", "9"}};
  for (const std::vector<std::string>& shape : shapes) {
    SCOPED_TRACE("vxgen " + shape[0] + " --seed " + shape[2]);
    const std::string gen = testkit::temp_path("large.pnl");
    std::vector<std::string> args = shape;
    args.push_back(gen);
    ASSERT_EQ(toolrun::run(testkit::built("bench/vxgen"), args).status, 0);
    std::string text;
    std::string error;
    ASSERT_EQ(pt_dump(gen.c_str(), &text, &error), kPtOk) << error;
    EXPECT_EQ(load_and_dump(text, testkit::temp_path("large2.pnl")), text);
  }
}

// A text of `n` empty packed records under keys "AAA" + a 3-byte number.
std::string empty_records(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "AAA\\x%02x\\x%02x\\x%02x", (i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF);
    text += std::string("record \"") + key + "\" packed 0\n";
  }
  return text + "end " + std::to_string(n) + " records\n";
}

// A text of more records than the index blocks of an open file leave room
// for in the block cache (they all stay there) is refused for that reason,
// and nothing is made: it said a data block could not be read.
TEST_F(PanelText, MoreRecordsThanTheBlockCacheHoldsIndexBlocksForAreRefusedSo) {
  std::string error;
  const std::string many = testkit::temp_path("many.pnl");
  EXPECT_EQ(pt_load(empty_records(17000), "many.txt", many.c_str(), &error), kPtBuildFailed);
  EXPECT_NE(error.find("cannot be added: the file's index blocks would fill the block cache"), std::string::npos)
      << error;
  EXPECT_FALSE(std::filesystem::exists(many));
}

std::string sample_text() {
  return read_text(testkit::source("examples/sample.txt"));
}

TEST_F(PanelText, TheSampleRoundTripsAndTheBuildMadeIt) {
  const std::string text = sample_text();
  ASSERT_FALSE(text.empty());
  const std::string dumped = load_and_dump(text, testkit::temp_path("sample.pnl"));
  ASSERT_FALSE(dumped.empty());
  EXPECT_EQ(load_and_dump(dumped, testkit::temp_path("sample2.pnl")), dumped);

  // The build's sample.pnl holds the same records and is sound.
  const std::string built = testkit::built("examples/sample.pnl");
  std::string from_build;
  std::string error;
  ASSERT_EQ(pt_dump(built.c_str(), &from_build, &error), kPtOk) << error;
  EXPECT_EQ(from_build, dumped);
  expect_sound(built);
}

// The sample is what later tests and the README's run rely on: every panel
// has its index, control and first attribute record; kinds p, s and another;
// one panel with scrollbars, one with field-table groups from 55 on; and
// control bytes 181/182 naming where N+"aa" is.
TEST_F(PanelText, TheSampleHoldsWhatAPanelFileHolds) {
  std::vector<pt_record> recs;
  std::string error;
  ASSERT_EQ(pt_parse(sample_text(), "sample.txt", &recs, &error), kPtOk) << error;
  std::map<pt_key, const pt_record*> by_key;
  for (const pt_record& r : recs) by_key[r.key] = &r;
  const auto find = [&](const std::string& k) -> const pt_record* {
    const auto it = by_key.find(key(k));
    return it == by_key.end() ? nullptr : it->second;
  };
  ASSERT_NE(find(std::string("ii\0\0\0\0", 6)), nullptr);

  std::int16_t handle = -1;
  const std::string built = testkit::built("examples/sample.pnl");
  ASSERT_EQ(pf_open(built.c_str(), 'N', 'R', &handle, -1), kPfOk);
  std::set<char> kinds;
  int with_scrollbars = 0;
  int with_groups = 0;
  for (const pt_record& r : recs) {
    if (r.key[0] != 'i' || r.key[1] != 'i' || r.key[2] == 0) continue;
    const std::string n(r.key.begin() + 2, r.key.end());
    SCOPED_TRACE(n);
    ASSERT_EQ(r.form, kPtPacked);
    ASSERT_FALSE(r.bytes.empty());
    kinds.insert(static_cast<char>(r.bytes[0]));
    const pt_record* cc = find(n + "cc");
    ASSERT_NE(cc, nullptr);
    ASSERT_GE(cc->bytes.size(), 202U);
    ASSERT_NE(find(n + "aa"), nullptr);
    std::int16_t blk = -1;
    std::int16_t slot = -1;
    ASSERT_EQ(pf_locate(handle, &blk, &slot, key(n + "aa").data()), kPfOk);
    EXPECT_EQ(cc->bytes[181], blk & 0xFF);
    EXPECT_EQ(cc->bytes[182], slot & 0xFF);
    if (cc->bytes[9] == 0xFF) {
      ++with_scrollbars;
      const pt_record* sb = find(n + "b" + std::string(1, '\0'));
      ASSERT_NE(sb, nullptr);
      EXPECT_EQ(sb->bytes.size(), 40U);
    }
    const pt_record* g55 = find(n + std::string("\x00\x37", 2));
    if (g55 != nullptr) {
      ++with_groups;
      for (int g = 55; const pt_record* gr = find(n + std::string{static_cast<char>(g >> 8), static_cast<char>(g)});
           ++g) {
        ASSERT_EQ(gr->form, kPtTable);
        EXPECT_EQ(gr->width, 54);
        for (const pt_entry& e : gr->entries) {
          EXPECT_EQ(e.id / 18, g) << e.id;
        }
      }
    }
  }
  pf_close(&handle, 'Y');
  EXPECT_TRUE(kinds.count('p') == 1 && kinds.count('s') == 1 && kinds.size() >= 3);
  EXPECT_EQ(with_scrollbars, 1);
  EXPECT_EQ(with_groups, 1);
}

// ---- The program ----

TEST_F(PanelText, TheProgramsExitStatusSaysWhatHappened) {
  const std::string exe = testkit::built("tools/vxpanel");
  const std::string dir = fresh_dir("prog");
  const std::string text_path = dir + "/in.txt";
  const std::string pnl = dir + "/out.pnl";
  const std::string text =
      "# panel file: 1 record\n\n# MAIN: index record, kind p\nrecord \"iiMAIN\" packed 3\n  70 01 00\n\nend 1 record\n";
  write_text(text_path, text);

  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {}, {"dump"}, {"dump", "a", "b"}, {"load", text_path}, {"frob", pnl}}) {
    EXPECT_EQ(testkit::run_program(exe, bad).status, 2);
  }
  EXPECT_EQ(testkit::run_program(exe, {"dump", dir + "/missing.pnl"}).status, 1);
  EXPECT_EQ(testkit::run_program(exe, {"load", dir + "/missing.txt", pnl}).status, 1);

  EXPECT_EQ(testkit::run_program(exe, {"load", text_path, pnl}).status, 0);
  const testkit::RunResult dumped = testkit::run_program(exe, {"dump", pnl});
  EXPECT_EQ(dumped.status, 0);
  EXPECT_EQ(dumped.out, text);

  write_text(text_path, text + "  zz\n");
  const std::string pnl2 = dir + "/other.pnl";
  EXPECT_EQ(testkit::run_program(exe, {"load", text_path, pnl2}).status, 1);
  EXPECT_FALSE(fs::exists(pnl2));
  EXPECT_EQ(dir_entries(dir).size(), 2U);  // in.txt and out.pnl only
}

}  // namespace
