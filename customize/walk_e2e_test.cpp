// The panel walk as its users see it: the built vxcustom run on small panel
// files made by the record manager, and the records it leaves behind checked
// against values worked out by hand.
//
// Attribute bytes used below: 0x07 white on black, 0x04 red on black, 0x17
// white on blue, 0x14 red on blue, 0x0F bright white, 0x0C bright red, 0x80
// stored black on black, 0x00 not set, 0x87 blinking white.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "customize/testing/panel_fixture.h"
#include "recmgr/pf.h"
#include "recmgr/testing/testkit.h"

namespace {

using panelfix::Bytes;
using panelfix::FieldEntry;
using panelfix::Group;
using panelfix::Key;
using panelfix::OpenFile;
using panelfix::Panel;
using panelfix::record;
using panelfix::SeqRecord;

const std::string kBanner =
    "Vornix Color Customization Facility (Ver 2.0)\n"
    "(C) The Vornix authors. All rights reserved.\n";

// Rules used throughout.
const std::vector<std::string> kWhiteToRed = {"w***", "r***"};        // 07->04, 17->14, 0F->0C, 87->84
const std::vector<std::string> kUnsetToWhite = {"bnnb", "wnnb"};      // 00 and 80 -> 07
const std::vector<std::string> kEverything = {"****", "****"};        // every byte matches, none changes
const std::vector<std::string> kBlinkToRed = {"**y*", "rnnb"};        // only blinking bytes

std::vector<std::string> rules(std::initializer_list<std::vector<std::string>> lists) {
  std::vector<std::string> out;
  for (const auto& l : lists) out.insert(out.end(), l.begin(), l.end());
  return out;
}

testkit::RunResult vxcustom(const std::string& path, const std::vector<std::string>& rule_words) {
  std::vector<std::string> args{path};
  args.insert(args.end(), rule_words.begin(), rule_words.end());
  return testkit::run_program(testkit::built("customize/vxcustom"), args);
}

// vxcustom's run with its standard error as well: what it printed there.
struct RunWithErrors {
  testkit::RunResult run;
  std::string err;
};
RunWithErrors vxcustom_with_errors(const std::string& path, const std::vector<std::string>& rule_words) {
  const std::string out_path = testkit::temp_path("vxcustom.out");
  const std::string err_path = testkit::temp_path("vxcustom.err");
  std::vector<std::string> args{path};
  args.insert(args.end(), rule_words.begin(), rule_words.end());
  const testkit::ProcessRun p =
      testkit::run_to_files(testkit::built("customize/vxcustom"), args, {}, 600, "", out_path, err_path);
  const auto text = [](const std::string& file) {
    const testkit::Bytes b = testkit::read_bytes(file);
    return testkit::printed_text(std::string(b.begin(), b.end()));
  };
  return RunWithErrors{{p.status, text(out_path)}, text(err_path)};
}

std::string lines(const std::vector<std::string>& names) {
  std::string out = kBanner;
  for (const std::string& n : names) out += n + "\n";
  return out;
}

// A control record of 314 bytes of `fill` with the given bytes set; the
// location bytes 181/182 hold a value that names no real record.
constexpr std::uint8_t kStaleBlock = 0xAB;
constexpr std::uint8_t kStaleSlot = 0xCD;
Bytes control(std::uint8_t fill, std::vector<std::pair<int, std::uint8_t>> set = {}) {
  set.insert(set.begin(), {{181, kStaleBlock}, {182, kStaleSlot}});
  return record(panelfix::kControlSize, fill, set);
}

// Reads records back from a file after a run.
struct Reader {
  explicit Reader(const std::string& path) : file(path, 'R') {}
  Bytes get(const Key& k) {
    std::int16_t rc = 0;
    Bytes b = panelfix::read_record(file.handle(), k, &rc);
    EXPECT_EQ(rc, 0) << "record missing";
    return b;
  }
  panelfix::Location where(const Key& k) { return panelfix::locate(file.handle(), k); }
  OpenFile file;
};

// Control bytes 181/182 as the walk stores them for the location of N+"aa".
std::pair<std::uint8_t, std::uint8_t> low_bytes(panelfix::Location l) {
  return {static_cast<std::uint8_t>(l.block & 0xFF), static_cast<std::uint8_t>(l.slot & 0xFF)};
}

// The file offset of the stored record under key.
std::size_t stored_at(const std::string& path, const Key& k) {
  panelfix::Location l;
  {
    Reader r(path);
    l = r.where(k);
  }
  return panelfix::stored_offset(testkit::read_bytes(path), l);
}

void expect_verified(const std::string& path) {
  std::vector<std::string> problems;
  EXPECT_EQ(pf_verify(path.c_str(), &problems), 0);
  for (const std::string& p : problems) ADD_FAILURE() << p;
}

// ---- The panel list and the kinds ----

TEST(PanelWalk, VisitsPanelsOfKindsPAndSInKeyOrderAndSkipsTheRest) {
  const Bytes ctl = control(0x00, {{11, 0x07}});
  const Bytes attr = {0x07, 0x07};
  std::vector<Panel> panels = {
      {"FFFF", {'p'}, ctl, {{'a', attr}}, {}, {}},
      {"BBBB", {'x'}, ctl, {{'a', attr}}, {}, {}},   // another kind: skipped
      {"AAAA", {'s'}, ctl, {{'a', attr}}, {}, {}},
      {"DDDD", {'P'}, ctl, {{'a', attr}}, {}, {}},   // kind letters are exact
      {"EEEE", {}, ctl, {{'a', attr}}, {}, {}},      // no kind byte at all
      {"CCCC", {'p', 's'}, ctl, {{'a', attr}}, {}, {}},
      {std::string("G\0HI", 4), {'s'}, ctl, {{'a', attr}}, {}, {}},  // printed up to its zero byte
  };
  const std::string path = testkit::temp_path("kinds.pnl");
  // A key after the index keys ends the list without being taken for a panel.
  panelfix::make_file(path, panels, true, {{testkit::key("ijklmn"), {'p'}}});

  const auto r = vxcustom(path, kWhiteToRed);
  EXPECT_EQ(r.out, lines({"AAAA", "CCCC", "FFFF", "G"}));
  EXPECT_EQ(r.status, 0);

  Reader rd(path);
  for (const Panel& p : panels) {
    const bool visited = !p.index.empty() && (p.index[0] == 'p' || p.index[0] == 's');
    const Bytes a = rd.get(panelfix::attr_key(p.name, 'a'));
    const Bytes c = rd.get(panelfix::control_key(p.name));
    EXPECT_EQ(a, visited ? Bytes({0x04, 0x04}) : attr) << p.name;
    ASSERT_EQ(c.size(), ctl.size());
    EXPECT_EQ(c[11], visited ? 0x04 : 0x07) << p.name;
    const auto [blk, slot] = low_bytes(rd.where(panelfix::attr_key(p.name, 'a')));
    EXPECT_EQ(c[181], visited ? blk : kStaleBlock) << p.name;
    EXPECT_EQ(c[182], visited ? slot : kStaleSlot) << p.name;
    EXPECT_EQ(rd.get(panelfix::index_key(p.name)), p.index);
  }
}

TEST(PanelWalk, NameWithZeroFirstByteEndsTheListBeforeEveryPanel) {
  // "ii" + 0 + "ABC" sorts before every other index key, and a name that
  // begins with 0 ends the list.
  const std::vector<Panel> panels = {
      {"AAAA", {'p'}, control(0x07), {{'a', {0x07}}}, {}, {}},
      {std::string("\0ABC", 4), {'p'}, control(0x07), {{'a', {0x07}}}, {}, {}},
  };
  const std::string path = testkit::temp_path("zero-name.pnl");
  panelfix::make_file(path, panels);
  const Bytes before = testkit::read_bytes(path);
  const auto r = vxcustom(path, kWhiteToRed);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testkit::read_bytes(path), before);
}

// ---- Attribute records ----

TEST(PanelWalk, AttributeRecordsAreRecolouredWholeWithUnsetBytesStoredAsBlackOnBlack) {
  Bytes long_record(2042, 0x07);  // longer than 2000 bytes: recoloured to its end
  long_record.back() = 0x00;
  Bytes long_expected(2042, 0x04);
  long_expected.back() = 0x80;
  struct Case {
    const char* what;
    std::vector<std::string> rules;
    std::vector<SeqRecord> in;
    std::vector<SeqRecord> out;  // every record of `in`, as the run leaves it
  };
  const std::vector<Case> cases = {
      {"zero becomes 0x80 when another byte changes", kWhiteToRed,
       {{'a', {0x07, 0x00, 0x17, 0x80}}}, {{'a', {0x04, 0x80, 0x14, 0x80}}}},
      {"record without a match is not written: zero stays", kWhiteToRed,
       {{'a', {0x00, 0x80, 0x12}}}, {{'a', {0x00, 0x80, 0x12}}}},
      {"zero and 0x80 both read as black on black", kUnsetToWhite,
       {{'a', {0x00, 0x80, 0x07}}}, {{'a', {0x07, 0x07, 0x07}}}},
      {"a match that changes nothing still writes zeros as 0x80", kEverything,
       {{'a', {0x00, 0x07}}}, {{'a', {0x80, 0x07}}}},
      {"0x80 has no blink", kBlinkToRed,
       {{'a', {0x80, 0x87, 0x00}}}, {{'a', {0x80, 0x04, 0x80}}}},
      {"a record longer than 2000 bytes", kWhiteToRed, {{'a', long_record}}, {{'a', long_expected}}},
      {"the run stops at the gap before d", kWhiteToRed,
       {{'a', {0x07}}, {'b', {0x17, 0x07}}, {'d', {0x07}}},
       {{'a', {0x04}}, {'b', {0x14, 0x04}}, {'d', {0x07}}}},
      {"records a and b unchanged, c changed", kWhiteToRed,
       {{'a', {0x12}}, {'b', {0x00}}, {'c', {0x0F}}},
       {{'a', {0x12}}, {'b', {0x00}}, {'c', {0x0C}}}},
      {"no attribute records", kWhiteToRed, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = testkit::temp_path("attr.pnl");
    panelfix::make_file(path, {{"PANL", {'p'}, control(0x00), c.in, {}, {}}});
    const auto r = vxcustom(path, c.rules);
    EXPECT_EQ(r.out, lines({"PANL"}));
    EXPECT_EQ(r.status, 0);
    Reader rd(path);
    bool any_written = false;
    for (std::size_t i = 0; i < c.out.size(); ++i) {
      EXPECT_EQ(rd.get(panelfix::attr_key("PANL", c.out[i].seq)), c.out[i].bytes) << c.out[i].seq;
      if (c.out[i].bytes != c.in[i].bytes) any_written = true;
    }
    // The location of the first attribute record is refreshed exactly when a
    // record was written back (the "****" case writes one without changing it).
    const bool refreshed = any_written || c.rules == kEverything;
    const Bytes ctl = rd.get(panelfix::control_key("PANL"));
    if (refreshed) {
      const auto [blk, slot] = low_bytes(rd.where(panelfix::attr_key("PANL", 'a')));
      EXPECT_EQ(ctl.at(181), blk);
      EXPECT_EQ(ctl.at(182), slot);
    } else {
      EXPECT_EQ(ctl.at(181), kStaleBlock);
      EXPECT_EQ(ctl.at(182), kStaleSlot);
    }
  }
}

// ---- Control record ----

TEST(PanelWalk, ControlAttributeBytesAndTheFourBitAttributeOfByte201) {
  struct Case {
    const char* what;
    std::vector<std::string> rules;
    std::vector<std::pair<int, std::uint8_t>> in;   // over a record of 0x12, which no rule selects
    std::vector<std::pair<int, std::uint8_t>> out;  // every byte not listed stays as it was
  };
  const std::vector<Case> cases = {
      {"the five attribute bytes; 0 is left alone", kWhiteToRed,
       {{11, 0x07}, {107, 0x00}, {109, 0x17}, {111, 0x80}, {156, 0x0F}, {201, 0x12}},
       {{11, 0x04}, {107, 0x00}, {109, 0x14}, {111, 0x80}, {156, 0x0C}, {201, 0x12}}},
      {"0 stays 0 even under a rule for black on black", kUnsetToWhite,
       {{11, 0x00}, {107, 0x80}, {109, 0x00}, {111, 0x00}, {156, 0x00}},
       {{11, 0x00}, {107, 0x07}, {109, 0x00}, {111, 0x00}, {156, 0x00}}},
      {"201 = 0xF7: white becomes red, high nibble kept", kWhiteToRed, {{201, 0xF7}}, {{201, 0xF4}}},
      {"201 = 0xFF: bright white becomes bright red", kWhiteToRed, {{201, 0xFF}}, {{201, 0xFC}}},
      {"201 = 0xE7: high nibble not all ones", kWhiteToRed, {{201, 0xE7}}, {{201, 0xE7}}},
      {"201 = 0xF0: black nibble", kUnsetToWhite, {{201, 0xF0}}, {{201, 0xF7}}},
      {"201: background and blink asked for, only the low nibble kept", {"w***", "g*yu"},
       {{201, 0xF7}}, {{201, 0xF2}}},
      {"other offsets are not attributes", kWhiteToRed,
       {{10, 0x07}, {12, 0x07}, {108, 0x07}, {155, 0x07}, {200, 0x07}, {202, 0x07}},
       {{10, 0x07}, {12, 0x07}, {108, 0x07}, {155, 0x07}, {200, 0x07}, {202, 0x07}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = testkit::temp_path("control.pnl");
    const Bytes in = record(panelfix::kControlSize, 0x12, c.in);
    panelfix::make_file(path, {{"CTRL", {'s'}, in, {}, {}, {}}});
    const auto r = vxcustom(path, c.rules);
    EXPECT_EQ(r.out, lines({"CTRL"}));
    EXPECT_EQ(r.status, 0);
    Reader rd(path);
    EXPECT_EQ(rd.get(panelfix::control_key("CTRL")), record(panelfix::kControlSize, 0x12, c.out));
  }
}

TEST(PanelWalk, ShortControlRecordsKeepTheirLengthAndNothingOfAnEarlierRecord) {
  // Panel AAAA comes first with a full control record that would make every
  // later short record recolour its bytes, read scrollbars and take 201 if
  // bytes past a record's end were taken from it.
  const Bytes full = record(panelfix::kControlSize, 0x07, {{9, 0xFF}, {201, 0xF7}});
  const Bytes scroll = record(40, 0x07);
  const Bytes scroll_red = record(40, 0x07, {{11, 0x04}, {12, 0x04}, {13, 0x04}, {31, 0x04}, {32, 0x04}, {33, 0x04}});
  struct Case {
    std::string name;
    Bytes in;
    Bytes out;
    bool scrollbars_read;
  };
  const std::vector<Case> cases = {
      {"S005", record(5, 0x07), record(5, 0x07), false},                       // no byte 9: no scrollbars
      {"S009", record(9, 0x07), record(9, 0x07), false},
      {"S010", record(10, 0x07, {{9, 0xFF}}), record(10, 0x07, {{9, 0xFF}}), true},  // byte 9 but no 11
      {"S108", record(108, 0x07, {{9, 0xFF}}), record(108, 0x07, {{9, 0xFF}, {11, 0x04}, {107, 0x04}}), true},
      {"S182", record(182, 0x07), record(182, 0x07, {{11, 0x04}, {107, 0x04}, {109, 0x04}, {111, 0x04}, {156, 0x04}}),
       false},  // 181 is stored below, 182 lies outside
      {"S183", record(183, 0x07), record(183, 0x07, {{11, 0x04}, {107, 0x04}, {109, 0x04}, {111, 0x04}, {156, 0x04}}),
       false},
      {"S201", record(201, 0x07), record(201, 0x07, {{11, 0x04}, {107, 0x04}, {109, 0x04}, {111, 0x04}, {156, 0x04}}),
       false},  // 201 lies outside
      {"S202", record(202, 0x07, {{201, 0xF7}}),
       record(202, 0x07, {{11, 0x04}, {107, 0x04}, {109, 0x04}, {111, 0x04}, {156, 0x04}, {201, 0xF4}}), false},
  };
  std::vector<Panel> panels = {{"AAAA", {'p'}, full, {{'a', {0x07}}}, {{0, scroll}}, {}}};
  for (const Case& c : cases) {
    panels.push_back({c.name, {'p'}, c.in, {{'a', {0x07}}}, {{0, scroll}}, {}});
  }
  const std::string path = testkit::temp_path("short-control.pnl");
  panelfix::make_file(path, panels);
  const auto r = vxcustom(path, kWhiteToRed);
  std::vector<std::string> names{"AAAA"};
  for (const Case& c : cases) names.push_back(c.name);
  EXPECT_EQ(r.out, lines(names));
  EXPECT_EQ(r.status, 0);

  Reader rd(path);
  for (const Case& c : cases) {
    const std::string& n = c.name;
    SCOPED_TRACE(n);
    Bytes want = c.out;
    const auto [blk, slot] = low_bytes(rd.where(panelfix::attr_key(n, 'a')));
    if (want.size() > 181) want[181] = blk;
    if (want.size() > 182) want[182] = slot;
    EXPECT_EQ(rd.get(panelfix::control_key(n)), want);
    EXPECT_EQ(rd.get(panelfix::attr_key(n, 'a')), Bytes{0x04});
    EXPECT_EQ(rd.get(panelfix::scroll_key(n, 0)), c.scrollbars_read ? scroll_red : scroll);
  }
}

// ---- Scrollbar records ----

TEST(PanelWalk, ScrollbarHalvesAreRecolouredWhenInUse) {
  // Rules: white to red, and black on black (zero included) to white.
  const auto both = rules({kWhiteToRed, kUnsetToWhite});
  // A half: its flag byte, then three attribute bytes at 11..13 of the half;
  // every other byte 0x07 and never touched.
  auto half = [](Bytes* r, int at, std::uint8_t flag, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    (*r)[static_cast<std::size_t>(at)] = flag;
    (*r)[static_cast<std::size_t>(at + 11)] = a;
    (*r)[static_cast<std::size_t>(at + 12)] = b;
    (*r)[static_cast<std::size_t>(at + 13)] = c;
  };
  auto sb = [&](std::size_t len, std::uint8_t f0, std::uint8_t f20) {
    Bytes r(40, 0x07);
    half(&r, 0, f0, 0x07, 0x00, 0x17);
    half(&r, 20, f20, 0x80, 0x07, 0x00);
    r.resize(len);
    return r;
  };
  auto sb_out = [&](std::size_t len, bool first, bool second) {
    Bytes r = sb(40, 0, 0);
    if (first) half(&r, 0, 0, 0x04, 0x07, 0x14);
    if (second) half(&r, 20, 0, 0x07, 0x04, 0x07);
    r.resize(len);
    return r;
  };
  struct Case {
    const char* what;
    Bytes in;
    Bytes out;
  };
  const std::vector<Case> seq = {
      {"both halves in use", sb(40, 0x00, 0x00), sb_out(40, true, true)},
      {"first half not in use", sb(40, 0xFF, 0x00),
       [&] { Bytes r = sb_out(40, false, true); r[0] = 0xFF; return r; }()},
      {"second half not in use", sb(40, 0x00, 0xFF),
       [&] { Bytes r = sb_out(40, true, false); r[20] = 0xFF; return r; }()},
      {"neither half in use", sb(40, 0xFF, 0xFF), sb(40, 0xFF, 0xFF)},
      {"short: byte 11 only", sb(12, 0x00, 0x00), sb_out(12, true, false)},
      {"short: second flag past the end", sb(20, 0x00, 0x00), sb_out(20, true, false)},
      {"short: second half up to byte 31", sb(32, 0x00, 0x00), sb_out(32, true, true)},
  };
  Panel p{"SCRL", {'p'}, control(0x00, {{9, 0xFF}}), {}, {}, {}};
  for (std::size_t i = 0; i < seq.size(); ++i) p.scrolls.push_back({static_cast<std::uint8_t>(i), seq[i].in});
  // After the gap at sequence byte 7, record 8 is never read.
  p.scrolls.push_back({8, sb(40, 0x00, 0x00)});
  // Byte 9 other than 0xFF: the scrollbar records are not read.
  Panel q{"SCRQ", {'p'}, control(0x00, {{9, 0xFE}}), {}, {{0, sb(40, 0x00, 0x00)}}, {}};
  // Zero bytes are matched as black on black and stay 0 when left so.
  Panel z{"SCRZ", {'p'}, control(0x00, {{9, 0xFF}}), {}, {{0, sb(40, 0x00, 0x00)}}, {}};

  const std::string path = testkit::temp_path("scroll.pnl");
  panelfix::make_file(path, {p, q});
  auto r = vxcustom(path, both);
  EXPECT_EQ(r.out, lines({"SCRL", "SCRQ"}));
  EXPECT_EQ(r.status, 0);
  {
    Reader rd(path);
    for (std::size_t i = 0; i < seq.size(); ++i) {
      SCOPED_TRACE(seq[i].what);
      EXPECT_EQ(rd.get(panelfix::scroll_key("SCRL", static_cast<std::uint8_t>(i))), seq[i].out);
    }
    EXPECT_EQ(rd.get(panelfix::scroll_key("SCRL", 8)), sb(40, 0x00, 0x00));
    EXPECT_EQ(rd.get(panelfix::scroll_key("SCRQ", 0)), sb(40, 0x00, 0x00));
  }

  const std::string zpath = testkit::temp_path("scroll-zero.pnl");
  panelfix::make_file(zpath, {z});
  r = vxcustom(zpath, kEverything);
  EXPECT_EQ(r.out, lines({"SCRZ"}));
  Reader rd(zpath);
  EXPECT_EQ(rd.get(panelfix::scroll_key("SCRZ", 0)), sb(40, 0x00, 0x00));
}

// ---- Field tables ----

// The groups of a file after a run, read from the file image.
std::vector<std::vector<FieldEntry>> groups_after(const std::string& path, const std::string& name,
                                                  const std::vector<Group>& groups) {
  std::vector<panelfix::Location> where;
  {
    Reader rd(path);
    for (const Group& g : groups) where.push_back(rd.where(panelfix::group_key(name, g.number)));
  }
  const Bytes image = testkit::read_bytes(path);
  std::vector<std::vector<FieldEntry>> out;
  for (const panelfix::Location& l : where) out.push_back(panelfix::table_entries(image, l));
  return out;
}

std::vector<Group> group_range(std::int16_t from, std::int16_t to, std::uint8_t kind, std::uint8_t attr,
                               int count = panelfix::kGroupSize) {
  std::vector<Group> gs;
  for (std::int16_t g = from; g <= to; ++g) gs.push_back(panelfix::full_group(g, kind, attr, count));
  return gs;
}

TEST(FieldTables, EntriesOfKinds253And254AreRecolouredInVisitedGroups) {
  const auto both = rules({kWhiteToRed, kUnsetToWhite});
  // Group 55 holds ids 990 to 1007: ids below 1001 are recoloured as well.
  const Group mixed{55,
                    {{990, 253, 0x07},
                     {995, 254, 0x17},
                     {1000, 252, 0x07},   // other kinds are left alone
                     {1001, 255, 0x07},
                     {1002, 253, 0x00},   // attribute not set
                     {1003, 254, 0x80},
                     {1007, 253, 0x12}}};
  const Group mixed_out{55,
                        {{990, 253, 0x04},
                         {995, 254, 0x14},
                         {1000, 252, 0x07},
                         {1001, 255, 0x07},
                         {1002, 253, 0x00},
                         {1003, 254, 0x07},
                         {1007, 253, 0x12}}};
  struct Case {
    const char* what;
    std::vector<Group> in;
    std::vector<std::int16_t> changed;  // group numbers whose 253/254 entries turn red
  };
  std::vector<Group> all = group_range(55, 111, 253, 0x07, 2);
  std::vector<Group> with_gap = group_range(55, 56, 254, 0x07);
  with_gap.push_back(panelfix::full_group(58, 254, 0x07));
  const std::vector<Case> cases = {
      {"groups 55 and 56; 58 lies after the gap", with_gap, {55, 56}},
      {"all 56 groups; 111 is not visited", all, [] {
         std::vector<std::int16_t> v;
         for (std::int16_t g = 55; g <= 110; ++g) v.push_back(g);
         return v;
       }()},
      {"no group 55: the walk ends at once", group_range(56, 57, 253, 0x07), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = testkit::temp_path("fields.pnl");
    panelfix::make_file(path, {{"FTAB", {'p'}, control(0x00), {}, {}, c.in}});
    const auto r = vxcustom(path, both);
    EXPECT_EQ(r.out, lines({"FTAB"}));
    EXPECT_EQ(r.status, 0);
    const auto after = groups_after(path, "FTAB", c.in);
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      const bool changed = std::find(c.changed.begin(), c.changed.end(), c.in[i].number) != c.changed.end();
      ASSERT_EQ(after[i].size(), c.in[i].entries.size());
      for (std::size_t e = 0; e < after[i].size(); ++e) {
        EXPECT_EQ(after[i][e].attr, changed ? 0x04 : 0x07) << "group " << c.in[i].number << " entry " << e;
      }
    }
    expect_verified(path);
  }

  const std::string path = testkit::temp_path("field-kinds.pnl");
  panelfix::make_file(path, {{"FTAB", {'p'}, control(0x00), {}, {}, {mixed}}});
  const auto r = vxcustom(path, both);
  EXPECT_EQ(r.out, lines({"FTAB"}));
  EXPECT_EQ(groups_after(path, "FTAB", {mixed})[0], mixed_out.entries);
}

TEST(FieldTables, UnusableGroupRecordEndsTheWalkAndNothingElseChanges) {
  // Groups 55 (recoloured), then a bad 56, then 57 which is never reached.
  // The file after the run must equal the file before it except for the
  // attribute bytes of group 55.
  struct Case {
    const char* what;
    Group g56;
    int count_byte;  // >= 0: the stored count byte of group 56 is set to this in the file
  };
  Group packed = panelfix::full_group(56, 253, 0x07, 3);
  packed.packed = true;
  Group narrow = panelfix::full_group(56, 253, 0x07, 3);
  narrow.width = 50;
  Group wide = panelfix::full_group(56, 253, 0x07, 3);  // its first entry lies where a 54-byte one would
  wide.width = 60;
  const std::vector<Case> cases = {
      {"packed group record", packed, -1},
      {"width byte 50", narrow, -1},
      {"width byte 60", wide, -1},
      {"entries would run past the record", panelfix::full_group(56, 253, 0x07, 3), 4},
      {"entries would run past the block", panelfix::full_group(56, 253, 0x07, 3), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Group 56 is added last, so that it is the last record of its block and
    // a count byte that claims more entries runs past the block's records.
    const std::vector<Group> groups = {panelfix::full_group(55, 253, 0x07, 3),
                                       panelfix::full_group(57, 253, 0x07, 3), c.g56};
    const std::string path = testkit::temp_path("bad-group.pnl");
    panelfix::make_file(path, {{"FTAB", {'p'}, control(0x00), {}, {}, groups}});
    if (c.count_byte >= 0) {
      const std::size_t at = stored_at(path, panelfix::group_key("FTAB", 56));
      Bytes image = testkit::read_bytes(path);
      image[at + 2] = static_cast<std::uint8_t>(c.count_byte);
      testkit::write_bytes(path, image);
    }
    Bytes expected = testkit::read_bytes(path);
    const std::size_t g55 = stored_at(path, panelfix::group_key("FTAB", 55));
    for (std::size_t e = 0; e < 3; ++e) expected[g55 + 4 + 56 * e + 2 + panelfix::kFieldAttr] = 0x04;

    const auto r = vxcustom(path, kWhiteToRed);
    EXPECT_EQ(r.out, lines({"FTAB"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(testkit::read_bytes(path), expected);
  }
}

TEST(FieldTables, PanelThatChangesNothingLeavesTheFileByteForByte) {
  // Every kind of record present and nothing a rule selects: all 56 groups
  // (so the field-table walk goes through its whole range), attribute records
  // with unset bytes, scrollbars, and byte 201; only blinking bytes would match.
  std::vector<Group> groups = group_range(55, 110, 253, 0x07, 1);
  groups.push_back(panelfix::full_group(111, 253, 0x87, 1));   // not visited
  groups[3].entries[0] = {static_cast<std::int16_t>(18 * 58), 252, 0x87};  // wrong kind
  const Panel p{"STAY",
                {'p'},
                control(0x07, {{9, 0xFF}, {11, 0x00}, {201, 0xF7}}),
                {{'a', {0x00, 0x07, 0x00}}, {'b', {0x12}}},
                {{0, record(40, 0x00, {{0, 0xFF}, {11, 0x87}})}},   // blinking, but the half is not in use
                groups};
  const std::string path = testkit::temp_path("stay.pnl");
  panelfix::make_file(path, {p});
  const Bytes before = testkit::read_bytes(path);
  const auto r = vxcustom(path, kBlinkToRed);
  EXPECT_EQ(r.out, lines({"STAY"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(testkit::read_bytes(path), before);

  // With one group missing the walk stops early, which counts as a change:
  // the control record is written back (with the same bytes) and the run still
  // completes.
  groups.erase(groups.begin() + 20);
  const std::string gap = testkit::temp_path("stay-gap.pnl");
  Panel q = p;
  q.groups = groups;
  panelfix::make_file(gap, {q});
  const auto r2 = vxcustom(gap, kBlinkToRed);
  EXPECT_EQ(r2.out, lines({"STAY"}));
  Reader rd(gap);
  EXPECT_EQ(rd.get(panelfix::control_key("STAY")), p.control);
  EXPECT_EQ(rd.get(panelfix::attr_key("STAY", 'a')), Bytes({0x00, 0x07, 0x00}));
}

TEST(FieldTables, ChangesInBlocksNothingElseRewritesAreWritten) {
  // 56 full groups take about 28 data blocks of their own; the control record
  // is rewritten in block 1 only, so every other group's change reaches the
  // file only because its buffer was marked changed.
  const std::vector<Group> groups = group_range(55, 110, 254, 0x07);
  const std::string path = testkit::temp_path("dirty.pnl");
  panelfix::make_file(path, {{"FTAB", {'p'}, control(0x00), {}, {}, groups}});
  const auto r = vxcustom(path, kWhiteToRed);
  EXPECT_EQ(r.out, lines({"FTAB"}));
  EXPECT_EQ(r.status, 0);
  const auto after = groups_after(path, "FTAB", groups);
  for (std::size_t i = 0; i < groups.size(); ++i) {
    ASSERT_EQ(after[i].size(), static_cast<std::size_t>(panelfix::kGroupSize));
    for (const FieldEntry& e : after[i]) EXPECT_EQ(e.attr, 0x04) << "group " << groups[i].number << " id " << e.id;
  }
  expect_verified(path);
}

// ---- Failures in the middle of a run ----

TEST(PanelWalk, UnreadableRecordEndsTheRunWithoutWritingThePanel) {
  struct Case {
    const char* message;
    Key damaged;
    std::int16_t length_word;  // stored in the damaged record's length word
  };
  const std::vector<Case> cases = {
      {"Error reading attribute record", panelfix::attr_key("BBBB", 'b'), 0x7FFF},  // runs past the block
      {"Error reading attribute record", panelfix::attr_key("BBBB", 'b'), 0},       // stored unpacked
      {"Error reading scrollbar record", panelfix::scroll_key("BBBB", 1), 0x7FFF},
      {"Error reading index record", panelfix::index_key("BBBB"), 0x7FFF},
      {"Error reading control record", panelfix::control_key("BBBB"), 0},
  };
  auto panel = [](const std::string& n) {
    return Panel{n, {'p'}, control(0x00, {{9, 0xFF}, {11, 0x07}}), {{'a', {0x07, 0x00}}, {'b', {0x07}}},
                 {{0, record(40, 0x00, {{11, 0x07}})}, {1, record(40, 0x00, {{11, 0x07}})}}, {}};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + " " + std::to_string(c.length_word));
    const std::string path = testkit::temp_path("fail.pnl");
    // BBB0 changes only in its field table: its change is kept by its own flush.
    const Panel fields_only{"BBB0", {'p'}, control(0x00), {}, {}, {panelfix::full_group(55, 253, 0x07, 2)}};
    // BBB1 changes only in a scrollbar record (its field table goes through
    // the whole range without a match).
    const Panel scroll_only{"BBB1", {'p'}, control(0x00, {{9, 0xFF}}), {}, {{0, record(40, 0x00, {{11, 0x07}})}},
                            group_range(55, 110, 252, 0x07, 1)};
    panelfix::make_file(path, {panel("AAAA"), fields_only, scroll_only, panel("BBBB"), panel("CCCC")});
    const std::size_t at = stored_at(path, c.damaged);
    Bytes image = testkit::read_bytes(path);
    put_le16(&image[at], c.length_word);
    testkit::write_bytes(path, image);

    const RunWithErrors re = vxcustom_with_errors(path, kWhiteToRed);
    const testkit::RunResult& r = re.run;
    EXPECT_EQ(r.out, lines({"AAAA", "BBB0", "BBB1", c.message}));
    EXPECT_EQ(r.status, 1);
    // Standard error names the file, the panel and the record manager's reason, in one line.
    const std::string head = "vxcustom: " + path + ": panel BBBB: ";
    EXPECT_EQ(re.err.rfind(head, 0), 0U) << re.err;
    EXPECT_GT(re.err.size(), head.size() + 1) << re.err;
    EXPECT_EQ(std::count(re.err.begin(), re.err.end(), '\n'), 1) << re.err;
    const auto bbb0 = groups_after(path, "BBB0", fields_only.groups);
    for (const FieldEntry& e : bbb0.at(0)) EXPECT_EQ(e.attr, 0x04);
    {
      Reader rd(path);
      EXPECT_EQ(rd.get(panelfix::scroll_key("BBB1", 0)).at(11), 0x04);
    }

    Reader rd(path);
    // AAAA was finished and flushed; BBBB's changes (its first attribute and
    // scrollbar records were rewritten in the cache) never reached the file,
    // and CCCC was never visited.
    EXPECT_EQ(rd.get(panelfix::attr_key("AAAA", 'a')), Bytes({0x04, 0x80}));
    EXPECT_EQ(rd.get(panelfix::scroll_key("AAAA", 1)).at(11), 0x04);
    EXPECT_EQ(rd.get(panelfix::control_key("AAAA")).at(11), 0x04);
    for (const std::string n : {"BBBB", "CCCC"}) {
      if (panelfix::attr_key(n, 'a') != c.damaged) {
        EXPECT_EQ(rd.get(panelfix::attr_key(n, 'a')), Bytes({0x07, 0x00})) << n;
      }
      if (panelfix::scroll_key(n, 0) != c.damaged) {
        EXPECT_EQ(rd.get(panelfix::scroll_key(n, 0)).at(11), 0x07) << n;
      }
      if (panelfix::control_key(n) != c.damaged) {
        EXPECT_EQ(rd.get(panelfix::control_key(n)).at(11), 0x07) << n;
      }
    }
  }
}

#ifdef _WIN32
VX_POSIX_ONLY(PanelWalk, FailedFlushEndsTheRunWithExit1, "it limits the file size from a POSIX shell (ulimit -f)")
#else
TEST(PanelWalk, FailedFlushEndsTheRunWithExit1) {
  // Block 1 is filled to the last few bytes, so the first control record that
  // grows (its attribute bytes break the run of 0x07) must move to a new data
  // block at the end of the file. The run is made with a file-size limit at
  // the file's size: writing that block fails.
  const std::vector<Panel> panels = {
      {"AAAA", {'p'}, record(panelfix::kControlSize, 0x07), {}, {}, {}},
  };
  const std::string path = testkit::temp_path("flush.pnl");
  panelfix::make_file(path, panels);
  {
    Bytes image = testkit::read_bytes(path);
    const std::int16_t fill = testkit::word(&image[2048], 1);
    const std::int16_t slots = testkit::word(&image[2048], 2046);
    // The largest stored form block 1 still takes; packing adds one byte.
    const int stored = 2048 - 2 * slots - fill - 2 - 6 - 2;
    OpenFile f(path, 'U');
    panelfix::add_record(f.handle(), testkit::key("zzzzzz"), panelfix::varied(static_cast<std::size_t>(stored - 1)));
  }
  const Bytes before = testkit::read_bytes(path);
  ASSERT_EQ(before.size(), 2u * 2048);

  // Without a limit the run grows the file by a block.
  const std::string copy = testkit::temp_path("flush-copy.pnl");
  testkit::write_bytes(copy, before);
  auto r = vxcustom(copy, kWhiteToRed);
  ASSERT_EQ(r.out, lines({"AAAA"}));
  ASSERT_EQ(testkit::read_bytes(copy).size(), 3u * 2048);

  // With the limit the file cannot grow. The panel is recoloured in memory;
  // writing it out fails at the end of the run, which leaves the file as it
  // was and no journal beside it.
  const std::string script = "trap '' XFSZ; ulimit -f " + std::to_string(before.size() / 512) + "; exec \"$0\" \"$@\"";
  r = testkit::run_program("/bin/sh", {"-c", script, testkit::built("customize/vxcustom"), path, "w***", "r***"});
  EXPECT_EQ(r.out, lines({"AAAA", "Error writing panel file"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(testkit::read_bytes(path), before);
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
}
#endif

// ---- A larger file ----

TEST(PanelWalk, ManyPanelsAcrossIndexBlocksWithRecordsThatOutgrowTheirBlocks) {
  // 1200 panels: every 8th has records that change, the rest are of another
  // kind and have only their index record. Control records grow as their
  // attribute bytes break the runs of 0x07, so they move to other blocks.
  const Bytes ctl_in = record(panelfix::kControlSize, 0x07, {{9, 0xFF}, {181, 0}, {182, 0}, {201, 0xF7}});
  const Bytes ctl_out = record(panelfix::kControlSize, 0x07,
                               {{9, 0xFF}, {11, 0x04}, {107, 0x04}, {109, 0x04}, {111, 0x04}, {156, 0x04}, {201, 0xF4}});
  const Bytes attr_in = {0x07, 0x00, 0x17, 0x12, 0x07, 0x07, 0x07, 0x07, 0x07, 0x80};
  const Bytes attr_out = {0x04, 0x80, 0x14, 0x12, 0x04, 0x04, 0x04, 0x04, 0x04, 0x80};
  const Bytes sb_in = record(40, 0x07, {{20, 0xFF}});
  const Bytes sb_out = record(40, 0x07, {{20, 0xFF}, {11, 0x04}, {12, 0x04}, {13, 0x04}});
  const Bytes other = {'x', 1, 2, 3};

  std::vector<Panel> panels;
  std::vector<std::string> visited;
  for (int i = 0; i < 1200; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "%c%03d", 'A' + i / 1000, i % 1000);
    if (i % 8 == 0) {
      panels.push_back({name, {i % 16 == 0 ? std::uint8_t{'p'} : std::uint8_t{'s'}}, ctl_in,
                        {{'a', attr_in}, {'b', attr_in}}, {{0, sb_in}}, {}});
      visited.push_back(name);
    } else {
      panels.push_back({name, other, {}, {}, {}, {}});
    }
  }
  const std::string path = testkit::temp_path("many.pnl");
  {
    pf_init();
    ASSERT_EQ(pf_create(path.c_str()), 0);
    OpenFile f(path, 'U');
    panelfix::add_record(f.handle(), panelfix::kStartKey, {'x'});
    for (const Panel& p : panels) {
      if (p.index == other) {
        panelfix::add_record(f.handle(), panelfix::index_key(p.name), p.index);
      } else {
        panelfix::add_panel(f.handle(), p);
      }
    }
  }
  const Bytes before = testkit::read_bytes(path);
  auto count_index_blocks = [](const Bytes& image) {
    int n = 0;
    for (std::size_t b = 0; b < image.size(); b += 2048) n += image[b] == 'I' ? 1 : 0;
    return n;
  };
  ASSERT_GE(count_index_blocks(before), 3);

  const auto r = vxcustom(path, kWhiteToRed);
  EXPECT_EQ(r.out, lines(visited));
  EXPECT_EQ(r.status, 0);

  const Bytes after = testkit::read_bytes(path);
  EXPECT_GT(after.size(), before.size());  // grown records needed new data blocks
  expect_verified(path);

  Reader rd(path);
  for (const Panel& p : panels) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(rd.get(panelfix::index_key(p.name)), p.index);
    if (p.index == other) continue;
    Bytes want = ctl_out;
    const auto [blk, slot] = low_bytes(rd.where(panelfix::attr_key(p.name, 'a')));
    want[181] = blk;
    want[182] = slot;
    EXPECT_EQ(rd.get(panelfix::control_key(p.name)), want);
    EXPECT_EQ(rd.get(panelfix::attr_key(p.name, 'a')), attr_out);
    EXPECT_EQ(rd.get(panelfix::attr_key(p.name, 'b')), attr_out);
    EXPECT_EQ(rd.get(panelfix::scroll_key(p.name, 0)), sb_out);
  }
}

}  // namespace
