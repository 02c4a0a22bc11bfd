// Seeing a panel file: what check, list, palette and preview print for the
// sample and for a file made to hold every case the walk tells apart, that
// damaged files are named by check and refused by the others, the colour
// switch rules and the swatches, and that the preview's numbers are exactly
// the bytes vxcustom then changes.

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

#include <nlohmann/json.hpp>

#include "blockcache/bc.h"
#include "common/ut.h"
#include "customize/testing/panel_fixture.h"
#include "recmgr/pf.h"
#include "recmgr/testing/testkit.h"
#include "tools/panel_text.h"
#include "tools/panel_view.h"
#include "tools/testing/pvtest.h"
#include "tools/testing/testrun.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using Words = std::vector<std::string>;

// ---- Running the programs ----

using toolrun::Outcome;

// Runs a built program with NO_COLOR set to `no_color` (unset when nullptr).
Outcome run(const std::string& exe, const Words& args, const char* no_color = nullptr) {
  return toolrun::run(exe, args, {{"NO_COLOR", no_color}});
}

Outcome vxpanel(const Words& args, const char* no_color = nullptr) {
  return run(testkit::built("tools/vxpanel"), args, no_color);
}

std::string sample() { return testkit::built("examples/sample.pnl"); }

// A copy of `path` that a case may change.
std::string copy_of(const std::string& path, const std::string& name) {
  const std::string c = testkit::temp_path(name);
  fs::copy_file(path, c, fs::copy_options::overwrite_existing);
  return c;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', at);
    out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos) return out;
    at = tab + 1;
  }
}

using pvtest::view_of;

// ---- A file with every case the walk tells apart ----
//
// ALFA (p): control attributes at 11 107 111 156, 109 unset, nibble 0xF7,
//   scrollbars on; attribute records a, b and d (c missing); two scrollbar
//   records with a half out of use and zero bytes; group records 55, 56, 57
//   (kind 252, not attributes), 58 missing, 60 beyond the gap; a plain record.
// BETA (s): scrollbar flag off (its scrollbar record is not read); all 56
//   group records 55 .. 110.
// GAMM (m): left alone.
using panelfix::record;

std::vector<panelfix::Panel> every_case_panels() {
  panelfix::Panel alfa;
  alfa.name = "ALFA";
  alfa.control = record(panelfix::kControlSize, 0x00,
                        {{9, 0xFF}, {11, 0x07}, {107, 0x1F}, {109, 0x00}, {111, 0x70}, {156, 0x4F}, {201, 0xF7}});
  Bytes a(100, 0x07);
  std::fill(a.begin() + 60, a.begin() + 90, 0x00);
  std::fill(a.begin() + 90, a.end(), 0x1E);
  alfa.attrs = {{'a', a}, {'b', Bytes(50, 0x70)}, {'d', Bytes(40, 0x07)}};
  alfa.scrolls = {{0, record(40, 0x00, {{11, 0x70}, {12, 0x0F}, {13, 0x00}, {31, 0x07}, {32, 0x07}, {33, 0x07}})},
                  {1, record(40, 0x00, {{0, 0xFF}, {11, 0x4F}, {12, 0x4F}, {13, 0x4F}, {31, 0x1E}, {33, 0x1E}})}};
  alfa.groups = {panelfix::full_group(55, 253, 0x07), panelfix::full_group(56, 254, 0x1F, 10),
                 panelfix::full_group(57, 252, 0x07, 4), panelfix::full_group(60, 253, 0x07, 2)};

  panelfix::Panel beta;
  beta.name = "BETA";
  beta.index = {'s'};
  beta.control = record(panelfix::kControlSize, 0x00, {{11, 0x4F}});
  beta.attrs = {{'a', Bytes(2000, 0x17)}};
  beta.scrolls = {{0, record(40, 0x07)}};
  for (std::int16_t g = panelfix::kFirstGroup; g <= panelfix::kLastGroup; ++g) {
    beta.groups.push_back(panelfix::full_group(g, 253, 0x30));
  }

  panelfix::Panel gamm;
  gamm.name = "GAMM";
  gamm.index = {'m'};
  gamm.control = record(panelfix::kControlSize, 0x00, {{11, 0x07}});
  gamm.attrs = {{'a', Bytes(10, 0x07)}};
  return {alfa, beta, gamm};
}

std::string every_case_file() {
  const std::string path = testkit::temp_path("every-case.pnl");
  panelfix::make_file(path, every_case_panels());
  // A plain record among ALFA's: a count word, then its bytes.
  panelfix::OpenFile f(path, 'U');
  Bytes plain{5, 0, 'n', 'o', 't', 'e', 's'};
  panelfix::add_record(f.handle(), panelfix::name_key("ALFA", 'z', 'z'), plain, 'p');
  return path;
}

// ---- Damaged files ----

struct Damaged {
  const char* what;
  std::string path;
  std::string problem;  // a fragment of what check reports
};

std::vector<Damaged> damaged_files() {
  std::vector<Damaged> d;
  const testkit::Bytes image = testkit::read_bytes(sample());
  auto with = [&](const char* what, const char* problem, auto change) {
    testkit::Bytes b = image;
    change(b);
    const std::string path = testkit::temp_path("damaged.pnl");
    testkit::write_bytes(path, b);
    d.push_back({what, path, problem});
  };
  with("block 0 not an index block", "block 0: type is 'X'", [](Bytes& b) { b[0] = 'X'; });
  with("cut short", "is not a multiple of 2048", [](Bytes& b) { b.resize(b.size() > 100 ? b.size() - 100 : 0); });
  with("data block fill past its slots", "block 1: fill", [](Bytes& b) { put_le16(&b[2048 + 1], 2040); });
  with("block count wrong", "block 0: block count says 9", [](Bytes& b) { put_le16(&b[3], 9); });
  with("an entry naming a missing slot", "names slot 77", [](Bytes& b) { put_le16(&b[9 + 8], 77); });
  return d;
}

// ---- check ----

TEST(VxpanelCheck, TheSampleIsSoundAndSummarised) {
  const Outcome r = vxpanel({"check", sample()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ok: 2 blocks, 1 index block, 22 records, 4 panels\n");
  // A plain record is part of a sound file.
  const Outcome e = vxpanel({"check", every_case_file()});
  EXPECT_EQ(e.status, 0) << e.out;
  EXPECT_EQ(e.out.rfind("ok: ", 0), 0U) << e.out;
  EXPECT_NE(e.out.find(", 3 panels\n"), std::string::npos) << e.out;
}

TEST(VxpanelCheck, DamageIsNamedAndTheOthersRefuse) {
  for (const Damaged& c : damaged_files()) {
    SCOPED_TRACE(c.what);
    const Bytes before = testkit::read_bytes(c.path);
    const Outcome chk = vxpanel({"check", c.path});
    EXPECT_EQ(chk.status, 1);
    EXPECT_EQ(chk.out.rfind(c.path + ": damaged, ", 0), 0U) << chk.out;
    EXPECT_NE(chk.out.find(c.problem), std::string::npos) << chk.out;
    for (const Words& cmd : {Words{"list", c.path}, Words{"palette", "--color=always", c.path},
                             Words{"preview", c.path, "wnnb", "rnnb"}}) {
      SCOPED_TRACE(cmd[0]);
      const Outcome r = vxpanel(cmd);
      EXPECT_EQ(r.status, 1);  // a message and exit 1, never a crash
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("the file is damaged"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("vxpanel check"), std::string::npos) << r.err;
    }
    EXPECT_EQ(testkit::read_bytes(c.path), before);
  }
  // A file that is not there, or empty.
  const std::string missing = testkit::temp_path("missing.pnl");
  EXPECT_EQ(vxpanel({"check", missing}).status, 1);
  EXPECT_EQ(vxpanel({"list", missing}).status, 1);
  const std::string empty = testkit::temp_path("empty.pnl");
  testkit::write_bytes(empty, {});
  const Outcome e = vxpanel({"check", empty});
  EXPECT_EQ(e.status, 1);
  EXPECT_NE(e.out.find("the file is empty"), std::string::npos) << e.out;
}

// ---- list ----

TEST(VxpanelList, OneRowPerPanelInKeyOrder) {
  const Outcome r = vxpanel({"list", sample()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "panel  kind  recolour  attr-records  attr-bytes  scrollbars  groups  55-110     stored\n"
            "CUST   p     yes                  3        3280           0       3  gap at 58     931\n"
            "HELP   s     yes                  2        1680           2       0  -             174\n"
            "MAIN   p     yes                  2        2400           0       0  -             184\n"
            "MENU   m     no                   1         288           0       0  -              87\n"
            "note: vxcustom leaves MENU (kind m) alone: it recolours kinds p and s\n");

  // TSV rows start with the file, so that the rows of many files are one table.
  const std::string every = every_case_file();
  const Outcome t = vxpanel({"list", "--format", "tsv", every});
  EXPECT_EQ(t.status, 0) << t.err;
  EXPECT_EQ(t.out,
            "file\tpanel\tkind\trecolour\tattr-records\tattr-bytes\tscrollbars\tgroups\t55-110\tstored\n" +
            every + "\tALFA\tp\tyes\t2\t150\t2\t3\tgap at 58\t" + fields(lines(t.out).at(1)).back() + "\n" +
            every + "\tBETA\ts\tyes\t1\t2000\t1\t56\tcomplete\t" + fields(lines(t.out).at(2)).back() + "\n" +
            every + "\tGAMM\tm\tno\t1\t10\t0\t0\t-\t" + fields(lines(t.out).at(3)).back() + "\n");

  // The notes say what the walk does not reach.
  const Outcome n = vxpanel({"list", every_case_file()});
  EXPECT_NE(n.out.find("note: ALFA: group record 60 comes after group 58"), std::string::npos) << n.out;
  EXPECT_NE(n.out.find("note: BETA: control byte 9 is not 0xff, so vxcustom does not read its 1 scrollbar record"),
            std::string::npos)
      << n.out;
  EXPECT_NE(n.out.find("1 (unread)"), std::string::npos) << n.out;
}

// The stored size is what the panel's records take in the file: for the
// sample, every record but the start record's belongs to a panel.
TEST(VxpanelList, StoredSizesAddUpToTheRecordArea) {
  pf_init();
  pv_file f;
  std::vector<std::string> problems;
  std::string error;
  ASSERT_EQ(pv_open(sample().c_str(), &f, &problems, &error), kPvOk) << error;
  std::int32_t panels = 0;
  for (const pv_panel& p : f.panels) panels += p.stored;
  std::int32_t all = 0;
  for (const auto& [k, s] : f.stored) all += s;
  const pt_key start{'i', 'i', 0, 0, 0, 0};
  ASSERT_EQ(f.stored.count(start), 1U);
  EXPECT_EQ(panels + f.stored.at(start), all);
  // One data block: its fill less the 3 header bytes.
  const Bytes image = testkit::read_bytes(sample());
  EXPECT_EQ(all, get_le16(&image[2048 + 1]) - 3);
}

// ---- palette ----

// Occurrences, by value, of the every-case file, counted from its description.
TEST(VxpanelPalette, CountsWhatTheWalkVisits) {
  struct Want {
    const char* value;
    const char* letters;  // the attribute spec the row shows
    int attr, control, scroll, fields;
  };
  const std::vector<Want> want = {
      {"0x00", "    ", 30, 0, 2, 0},  // unset cells; scrollbar zeros in halves in use (109 is skipped)
      {"0x07", "wnnb", 60, 2, 3, 18},  // ALFAd past the gap, group 57's kind 252 and GAMM not counted; nibble of 0xF7
      {"0x0f", "wbnb", 0, 0, 1, 0},
      {"0x17", "wnnu", 2000, 0, 0, 0},
      {"0x1e", "obnu", 10, 0, 2, 0},
      {"0x1f", "wbnu", 0, 1, 0, 10},
      {"0x30", "bnnc", 0, 0, 0, 56 * 18},  // all of BETA's groups
      {"0x4f", "wbnr", 0, 2, 0, 0},        // ALFA's first scrollbar half is out of use
      {"0x70", "bnnw", 50, 1, 1, 0},
  };
  const std::string every = every_case_file();
  const Outcome r = vxpanel({"palette", "--format=tsv", every});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = lines(r.out);
  ASSERT_EQ(rows.size(), want.size() + 1) << r.out;
  EXPECT_EQ(rows[0],
            "file\tvalue\tatt\tattr\tcontrol\tscroll\tfields\ttotal\tcontrast\tlegibility\tlevel\tlooks-like");
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Want& w = want[i];
    SCOPED_TRACE(w.value);
    const std::vector<std::string> f = fields(rows[i + 1]);
    ASSERT_EQ(f.size(), 12U);
    EXPECT_EQ(f[0], every);
    EXPECT_EQ(f[1], w.value);
    EXPECT_EQ(f[2], w.letters == std::string("    ") ? "-" : w.letters);  // unset: "-"
    EXPECT_EQ(f[3], std::to_string(w.attr));
    EXPECT_EQ(f[4], std::to_string(w.control));
    EXPECT_EQ(f[5], std::to_string(w.scroll));
    EXPECT_EQ(f[6], std::to_string(w.fields));
    EXPECT_EQ(f[7], std::to_string(w.attr + w.control + w.scroll + w.fields));
  }
}

TEST(VxpanelPalette, TheSampleInWordsAndNotes) {
  const Outcome r = vxpanel({"palette", sample()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> l = lines(r.out);
  ASSERT_GE(l.size(), 3U);
  EXPECT_EQ(l[0], sample() + ": 9 attribute values in 7393 bytes that vxcustom recolours, in 3 panels");
  EXPECT_EQ(l[1], "value  att     attr  control  scroll  fields  total  contrast       looks like");
  EXPECT_NE(r.out.find("0x1e   \"obnu\"   120        2       0       3    125  12.4:1 AAA     yellow on blue\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("0x07   \"wnnb\"  3820        3       2       1   3826  9:1 AAA        light grey on black\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(l.back(), "note: vxcustom leaves MENU (kind m) alone: it recolours kinds p and s");
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // not a terminal: no colour
}

// ---- colour ----

TEST(VxpanelColour, TheSwitchRules) {
  struct Case {
    int when;
    bool terminal;
    const char* no_color;
    bool on;
  } const cases[] = {
      {kColourAuto, true, nullptr, true},      // a terminal
      {kColourAuto, false, nullptr, false},    // a pipe or a file
      {kColourAuto, true, "1", false},         // NO_COLOR set
      {kColourAuto, true, "", true},           // NO_COLOR empty counts as unset
      {kColourNever, true, nullptr, false},
      {kColourAlways, false, nullptr, true},
      {kColourAlways, true, "1", true},        // the flag wins over NO_COLOR
      {kColourNever, false, "1", false},
  };
  // A terminal counts for automatic colour only when TERM names one that draws it.
  EXPECT_TRUE(pv_colour_terminal(true, "xterm-256color"));
  EXPECT_FALSE(pv_colour_terminal(true, "dumb"));
  EXPECT_FALSE(pv_colour_terminal(true, nullptr));
  EXPECT_FALSE(pv_colour_terminal(true, ""));
  EXPECT_FALSE(pv_colour_terminal(false, "xterm"));
  for (const Case& c : cases) {
    EXPECT_EQ(pv_colour_on(c.when, c.terminal, c.no_color), c.on)
        << "when " << c.when << " terminal " << c.terminal << " NO_COLOR " << (c.no_color ? c.no_color : "(unset)");
  }
  int when = -1;
  EXPECT_EQ(pv_colour_word("always", &when), 0);
  EXPECT_EQ(when, kColourAlways);
  EXPECT_EQ(pv_colour_word("never", &when), 0);
  EXPECT_EQ(when, kColourNever);
  EXPECT_EQ(pv_colour_word("auto", &when), 0);
  EXPECT_EQ(when, kColourAuto);
  EXPECT_NE(pv_colour_word("yes", &when), 0);

  // The program: --color decides, NO_COLOR is overruled by --color=always.
  for (const char* cmd : {"palette", "preview"}) {
    SCOPED_TRACE(cmd);
    auto args = [&](const char* flag) {
      Words w{cmd};
      if (flag != nullptr) w.push_back(flag);
      w.push_back(sample());
      if (std::string(cmd) == "preview") w.insert(w.end(), {"wnnb", "rnnb"});
      return w;
    };
    EXPECT_NE(vxpanel(args("--color=always")).out.find("\x1b["), std::string::npos);
    EXPECT_NE(vxpanel(args("--color=always"), "1").out.find("\x1b["), std::string::npos);
    EXPECT_EQ(vxpanel(args("--color=never")).out.find('\x1b'), std::string::npos);
    EXPECT_EQ(vxpanel(args(nullptr), "1").out.find('\x1b'), std::string::npos);
    EXPECT_EQ(vxpanel(args("--color=auto")).out.find('\x1b'), std::string::npos);
    const Outcome bad = vxpanel(args("--color=sometimes"));
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("auto, never or always"), std::string::npos);
  }
  // TSV is for scripts: never colour.
  EXPECT_EQ(vxpanel({"palette", "--color=always", "--format", "tsv", sample()}).out.find('\x1b'), std::string::npos);
}

TEST(VxpanelColour, SwatchesShowTheScreenColours) {
  // 24-bit: the palette's own colours. 16: ANSI numbers black red green
  // yellow blue magenta cyan white, so text-mode blue (1) is ANSI 4, brown
  // (6) is ANSI 3, and the bright half is 90-97.
  struct Case {
    std::uint8_t attr;
    const char* sgr24;
    const char* sgr16;
    const char* looks;  // and in words
  } const cases[] = {
      {0x07, "\x1b[0;38;2;170;170;170;48;2;0;0;0m", "\x1b[0;37;40m", "light grey on black"},
      {0x1e, "\x1b[0;38;2;255;255;85;48;2;0;0;170m", "\x1b[0;93;44m", "yellow on blue"},  // bright brown is yellow
      {0x06, "\x1b[0;38;2;170;85;0;48;2;0;0;0m", "\x1b[0;33;40m", "brown on black"},     // colour 6 is brown, #AA5500
      {0x4f, "\x1b[0;38;2;255;255;255;48;2;170;0;0m", "\x1b[0;97;41m", "white on red"},
      {0x78, "\x1b[0;38;2;85;85;85;48;2;170;170;170m", "\x1b[0;90;47m", "dark grey on light grey"},
      {0x35, "\x1b[0;38;2;170;0;170;48;2;0;170;170m", "\x1b[0;35;46m", "magenta on cyan"},
      {0x62, "\x1b[0;38;2;0;170;0;48;2;170;85;0m", "\x1b[0;32;43m", "green on brown"},
      {0x9c, "\x1b[0;5;38;2;255;85;85;48;2;0;0;170m", "\x1b[0;5;91;44m", "light red on blue, blinking"},  // blink blinks
      {0x80, "\x1b[0;38;2;0;0;0;48;2;0;0;0m", "\x1b[0;30;40m", "black on black"},  // 0x80 is black on black, no blink
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.attr));
    EXPECT_EQ(pv_swatch(c.attr, kDepth24), std::string(c.sgr24) + " Text \x1b[0m");
    EXPECT_EQ(pv_swatch(c.attr, kDepth16), std::string(c.sgr16) + " Text \x1b[0m");
    EXPECT_EQ(pv_looks(c.attr), c.looks);
    EXPECT_EQ(pv_swatch(c.attr, kDepthNone), std::string(kSwatchWidth, ' '));
  }
  EXPECT_EQ(pv_spec(0x1e), "obnu");
  EXPECT_EQ(pv_spec(0x00), "    ");
  EXPECT_EQ(pv_looks(0x00), "not set");
  EXPECT_EQ(pv_swatch(0x00, kDepth24).find('\x1b'), std::string::npos);

  // 24-bit only where COLORTERM says the terminal draws it.
  EXPECT_EQ(pv_colour_depth(true, "truecolor"), kDepth24);
  EXPECT_EQ(pv_colour_depth(true, "24bit"), kDepth24);
  EXPECT_EQ(pv_colour_depth(true, nullptr), kDepth16);
  EXPECT_EQ(pv_colour_depth(true, "yes"), kDepth16);
  EXPECT_EQ(pv_colour_depth(false, "truecolor"), kDepthNone);
  for (const char* cmd : {"palette", "preview"}) {
    SCOPED_TRACE(cmd);
    Words args{cmd, "--color=always", sample()};
    if (std::string(cmd) == "preview") args.insert(args.end(), {"wnnb", "rnnb"});
    const std::string plain16 = toolrun::vxpanel(args, {{"COLORTERM", nullptr}}).out;
    const std::string full = toolrun::vxpanel(args, {{"COLORTERM", "truecolor"}}).out;
    EXPECT_EQ(plain16.find(";38;2;"), std::string::npos);
    EXPECT_NE(plain16.find("\x1b[0;37;40m Text "), std::string::npos) << plain16;
    EXPECT_NE(full.find("\x1b[0;38;2;170;170;170;48;2;0;0;0m Text "), std::string::npos) << full;
  }
}

// ---- preview ----

// Bytes changed per panel between two versions of a file, record by record
// (key bytes 0-3 name the panel).
std::map<std::string, int> changed_per_panel(const std::string& before, const std::string& after) {
  auto records = [](const std::string& path) {
    pf_init();
    std::int16_t h = -1;
    EXPECT_EQ(pf_open(path.c_str(), 'N', 'R', &h, -1), kPfOk) << path;
    std::vector<pt_record> recs;
    std::string error;
    EXPECT_EQ(pt_read_records(h, &recs, &error), kPtOk) << error;
    pf_close(&h, 'Y');
    std::map<pt_key, Bytes> m;
    for (const pt_record& r : recs) m[r.key] = pt_add_bytes(r);
    return m;
  };
  const auto a = records(before);
  const auto b = records(after);
  EXPECT_EQ(a.size(), b.size());
  std::map<std::string, int> per;
  for (const auto& [k, x] : a) {
    const Bytes& y = b.at(k);
    EXPECT_EQ(x.size(), y.size());
    int n = 0;
    for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) n += x[i] != y[i] ? 1 : 0;
    if (n > 0) per[pv_name_text({k[0], k[1], k[2], k[3]})] += n;
  }
  return per;
}

// Runs the preview (TSV) and then vxcustom on a copy, and compares. Returns
// the bytes vxcustom changed.
int expect_preview_is_the_run(const std::string& file, const Words& rules) {
  SCOPED_TRACE(file + " with " + ::testing::PrintToString(rules));
  int sum = 0;
  const Bytes before = testkit::read_bytes(file);
  Words args{"preview", "--format", "tsv", file};
  args.insert(args.end(), rules.begin(), rules.end());
  const Outcome p = vxpanel(args);
  EXPECT_EQ(p.status, 0) << p.err;
  if (p.status != 0) return sum;
  EXPECT_EQ(testkit::read_bytes(file), before);  // applied to nothing on disk

  std::map<std::string, int> shown;
  int total = -1;
  int parts = 0;
  for (const std::string& l : lines(p.out)) {
    const std::vector<std::string> f = fields(l);
    if (f[0] == "panel" && f.size() == 3 && f[2] != "0") shown[f[1]] = std::stoi(f[2]);
    if (f[0] == "total") total = std::stoi(f[1]);
    if (f[0] == "change") parts += std::stoi(f.at(5));
    if (f[0] == "location" || f[0] == "other") parts += std::stoi(f.at(1));
  }

  const std::string copy = copy_of(file, "run.pnl");
  Words cmd{copy};
  cmd.insert(cmd.end(), rules.begin(), rules.end());
  const Outcome v = run(testkit::built("customize/vxcustom"), cmd);
  EXPECT_EQ(v.status, 0) << v.out;
  if (v.status != 0) return sum;
  const std::map<std::string, int> actual = changed_per_panel(file, copy);
  EXPECT_EQ(shown, actual);
  for (const auto& [n, c] : actual) sum += c;
  EXPECT_EQ(total, sum);
  EXPECT_EQ(parts, sum);  // every changed byte is accounted for once
  return sum;
}

const std::vector<Words> kRuleSets = {
    {"wnnb", "rnnb"},
    {"***u", "***b", "w***", "o***"},
    {"****", "****"},          // matches everything and changes no colour: unset cells still become 0x80
    {"bnnb", "wnnu"},          // black on black and the unset cells
    {"**y*", "**n*", "o*n*", "w*y*"},
    {"mnnm", "gnng"},          // matches nothing
};

TEST(VxpanelPreview, ShowsExactlyWhatVxcustomChangesInTheSample) {
  for (const Words& rules : kRuleSets) {
    const int changed = expect_preview_is_the_run(sample(), rules);
    if (rules.front() != "mnnm") {
      EXPECT_GT(changed, 0);
    }
  }
}

TEST(VxpanelPreview, ShowsExactlyWhatVxcustomChangesInLargerFiles) {
  const std::string gen = testkit::temp_path("gen.pnl");
  const Outcome g = run(testkit::built("bench/vxgen"), {"--panels", "120", "--seed", "7", "--blocks", "200", gen});
  ASSERT_EQ(g.status, 0) << g.err;
  EXPECT_GT(expect_preview_is_the_run(gen, {"w***", "r***", "***u", "***g"}), 100000);
  EXPECT_GT(expect_preview_is_the_run(gen, {"*b**", "*n**"}), 0);
  const std::string every = every_case_file();
  for (const Words& rules : kRuleSets) expect_preview_is_the_run(every, rules);
}

// The palette's count of a value is the number of bytes a rule for exactly
// that value changes.
TEST(VxpanelPreview, AgreesWithThePalette) {
  for (const std::string& file : {sample(), every_case_file()}) {
    const pv_file f = view_of(file);
    std::string error;
    for (const auto& [v, uses] : pv_palette(f)) {
      if (v == 0x00 || v == 0x80) continue;  // both are matched as bnnb
      const std::string from = pv_spec(v);
      std::string to = from;
      to[0] = from[0] == 'u' ? 'g' : 'u';  // only the foreground colour changes
      const char* argv[] = {"vxcustom", file.c_str(), from.c_str(), to.c_str()};
      pv_preview p;
      ASSERT_EQ(pv_run_preview(f, 4, argv, &p, &error), kPvOk) << error;
      std::int32_t bytes = 0;
      for (const pv_change& c : p.changes) bytes += c.before == v ? c.bytes : 0;
      EXPECT_EQ(bytes, uses.total()) << file << " value " << static_cast<int>(v);
    }
  }
}

TEST(VxpanelPreview, TheSampleInWords) {
  const Outcome r = vxpanel({"preview", sample(), "wnnb", "rnnb"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "rules, and the bytes each changes:\n"
            "  1  wnnb -> rnnb  3826\n"
            "  and 600 bytes that no rule changes: unset cells (0x00) of rewritten attribute records become 0x80\n"
            "\n"
            "attributes that change:\n"
            "  before              after          bytes  contrast       looks like now\n"
            "  0x00    \"    \"  ->  0x80   \"bnnb\"    600  1:1 invisible  black on black\n"
            "  0x07    \"wnnb\"  ->  0x04   \"rnnb\"   3826  2.7:1 fail     red on black\n"
            "\n"
            "bytes that change, by panel:\n"
            "  CUST   2782\n"
            "  HELP   1443\n"
            "  MAIN    201\n"
            "  MENU      0  kind m, left alone\n"
            "  total  4426\n"
            "\n"
            "note: these rules make text hard to read (contrast below 3:1, level fail) or invisible:\n"
            "  0x07 \"wnnb\" -> 0x04 \"rnnb\"  red on black, 2.7:1 fail: 3826 bytes (CUST 2182, HELP 1443 and "
            "MAIN 201)\n");
}

// Each rule's bytes, and the notes on rules that change nothing or store
// another attribute spec than they ask for. The bytes of a rule that alone changes a
// value are the palette's count of it (0x07: 3826, 0x0e: 1, 0x1e and 0x1f:
// 125 + 1723).
TEST(VxpanelPreview, EachRuleWithTheBytesItChanges) {
  struct Rule {
    const char* from;
    const char* to;
    int bytes;
    const char* note;  // a fragment of its line; "" for none
  };
  struct Case {
    std::vector<Rule> rules;
    int unruled;  // unset cells of rewritten attribute records
  } const cases[] = {
      {{{"wnnb", "rnnb", 3826, ""},
        {"wnn*", "gnn*", 0, "changes nothing: every attribute it matches is taken first by rule 1"},
        {"mnnm", "gnng", 0, "changes nothing: it matches no attribute in this file"},
        {"obnb", "bnyb", 1, "\"bnyb\" is stored as 0x80, which reads back as \"bnnb\""}},
       600},
      {{{"***u", "***c", 1848, ""},
        {"w***", "o***", 3826 + 201 + 4, ""},  // 0x1f is rule 1's; 0x07, 0x0f and 0x4f are its own
        {"*bnu", "*bnr", 0, "taken first by rule 1"},
        {"**nw", "**nw", 0, "changes nothing: the attributes it matches are already as it makes them"}},
       600},
      {{{"bnnb", "wnnu", 680, ""}}, 0},  // 0x00 and 0x80 are both bnnb: no cell is left unset
  };
  for (const Case& c : cases) {
    Words args{"preview", sample()};
    for (const Rule& r : c.rules) args.insert(args.end(), {r.from, r.to});
    SCOPED_TRACE(::testing::PrintToString(args));
    Words tsv = args;
    tsv.insert(tsv.begin() + 1, {"--format", "tsv"});
    const Outcome r = vxpanel(tsv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> rows;
    for (const std::string& l : lines(r.out)) {
      if (l.rfind("rule\t", 0) == 0) rows.push_back(l);
    }
    ASSERT_EQ(rows.size(), c.rules.size()) << r.out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i], "rule\t" + std::to_string(i + 1) + "\t" + c.rules[i].from + "\t" + c.rules[i].to + "\t" +
                             std::to_string(c.rules[i].bytes));
    }
    const Outcome text = vxpanel(args);
    ASSERT_EQ(text.status, 0) << text.err;
    const std::vector<std::string> l = lines(text.out);
    ASSERT_GT(l.size(), c.rules.size());
    EXPECT_EQ(l[0], "rules, and the bytes each changes:");
    for (std::size_t i = 0; i < c.rules.size(); ++i) {
      const std::string& line = l[i + 1];
      EXPECT_NE(line.find(std::string(c.rules[i].from) + " -> " + c.rules[i].to), std::string::npos) << line;
      if (c.rules[i].note[0] != '\0') {
        EXPECT_NE(line.find(c.rules[i].note), std::string::npos) << line;
      } else {
        EXPECT_EQ(line.find("  ", line.find(std::to_string(c.rules[i].bytes))), std::string::npos) << line;
      }
    }
    const std::string unruled = "  and " + std::to_string(c.unruled) + " bytes that no rule changes";
    EXPECT_EQ(text.out.find(unruled) != std::string::npos, c.unruled > 0) << text.out;
  }

  // Every changed attribute byte of the real run is one rule's, or an unset
  // cell of a rewritten record.
  for (const std::string& file : {sample(), every_case_file()}) {
    const pv_file f = view_of(file);
    std::string error;
    for (const Words& rules : kRuleSets) {
      SCOPED_TRACE(file + " " + ::testing::PrintToString(rules));
      std::vector<const char*> argv{"vxcustom", file.c_str()};
      for (const std::string& w : rules) argv.push_back(w.c_str());
      pv_preview p;
      ASSERT_EQ(pv_run_preview(f, static_cast<int>(argv.size()), argv.data(), &p, &error), kPvOk) << error;
      ASSERT_EQ(p.rules.size(), rules.size() / 2);
      std::int32_t changed = 0;
      for (const pv_change& c : p.changes) changed += c.bytes;
      std::int32_t ruled = p.unruled_bytes;
      for (const pv_rule& r : p.rules) ruled += r.bytes;
      EXPECT_EQ(ruled, changed);
    }
  }
}

TEST(VxpanelPreview, RulesThatHideTextAreNamedWithTheirBytesInEachPanel) {
  // Light grey on black to black on black, yellow on blue to blue on blue:
  // both invisible. The bytes are the palette's for 0x07 (3826, one of them
  // the control nibble at 201, which becomes 0) and 0x1e (125).
  const Outcome r = vxpanel({"preview", sample(), "wnnb", "bnnb", "obnu", "unnu", "wbnu", "obnu"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::size_t note = r.out.find("\nnote: ");
  ASSERT_NE(note, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(note),
            "\nnote: these rules make text hard to read (contrast below 3:1, level fail) or invisible:\n"
            "  0x07 \"wnnb\" -> 0x00 \"    \"  not set, 1:1 invisible: 1 byte (MAIN 1)\n"
            "  0x07 \"wnnb\" -> 0x80 \"bnnb\"  black on black, 1:1 invisible: 3825 bytes (CUST 2182, HELP 1443 and "
            "MAIN 200)\n"
            "  0x1e \"obnu\" -> 0x11 \"unnu\"  blue on blue, 1:1 invisible: 125 bytes (CUST 124 and MAIN 1)\n");
  // Yellow on blue made from white on blue is readable: no note for it.
  EXPECT_NE(r.out.find("0x1f    \"wbnu\"  ->  0x1e   \"obnu\"   1723  12.4:1 AAA"), std::string::npos) << r.out;

  // Rules that keep text readable end without a note.
  const Outcome ok = vxpanel({"preview", sample(), "wnnb", "wbnb"});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out.find("note:"), std::string::npos) << ok.out;
}

TEST(VxpanelContrast, RatiosAsWorkedOutByHand) {
  // Linear channel values: 0x00 -> 0; 0x55 (c = 1/3) -> ((c + 0.055) / 1.055)^2.4
  // = 0.090842; 0xAA (c = 2/3) -> 0.401978; 0xFF -> 1. Luminance L = 0.2126 R
  // + 0.7152 G + 0.0722 B; ratio = (lighter + 0.05) / (darker + 0.05).
  struct Case {
    std::uint8_t attr;
    double ratio;
    const char* text;
    const char* how;  // the working
  } const cases[] = {
      {0x0F, 21.0, "21:1 AAA", "white 1 on black 0: 1.05 / 0.05"},
      {0x8F, 21.0, "21:1 AAA", "blink left out: as 0x0f"},
      {0x07, 9.0396, "9:1 AAA", "light grey 0.401978 on black: 0.451978 / 0.05"},
      {0x1E, 12.4566, "12.4:1 AAA", "yellow .2126 + .7152 + .0722 * .090842 = .934359 on blue .0722 * .401978 = .029023"},
      {0x06, 4.0086, "4:1 AA large", "brown .2126 * .401978 + .7152 * .090842 = .150430 on black"},
      {0x71, 5.7196, "5.7:1 AA", "blue .029023 on light grey .401978: .451978 / .079023"},
      {0x78, 3.2091, "3.2:1 AA large", "dark grey .090842 on light grey: .451978 / .140842, just readable"},
      {0x2F, 3.1112, "3.1:1 AA large", "white on green .7152 * .401978 = .287495: 1.05 / .337495"},
      {0x4D, 2.9512, "2.9:1 fail", "light magenta .2126 + .7152 * .090842 + .0722 = .349770 on red .085461: cut, not 3:1"},
      {0x08, 2.8168, "2.8:1 fail", "dark grey on black: .140842 / .05"},
      {0x04, 2.7092, "2.7:1 fail", "red .2126 * .401978 = .085461 on black: .135461 / .05"},
      {0x19, 2.6130, "2.6:1 fail", "light blue .2126 * .090842 + .7152 * .090842 + .0722 = .156483 on blue"},
      {0x01, 1.5805, "1.5:1 fail", "blue .029023 on black: .079023 / .05"},
      {0x00, 1.0, "1:1 invisible", "black on black"},
      {0x77, 1.0, "1:1 invisible", "light grey on light grey"},
      {0x7F, 2.3231, "2.3:1 fail", "white on light grey: 1.05 / .451978; the bright half is another colour"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    EXPECT_NEAR(pv_contrast(c.attr), c.ratio, 1e-4);
    EXPECT_EQ(pv_contrast_text(c.attr), c.text);
  }
  EXPECT_EQ(pv_legibility(0x78), kPvReadable);
  EXPECT_EQ(pv_legibility(0x04), kPvHard);
  EXPECT_EQ(pv_legibility(0x11), kPvInvisible);
  EXPECT_EQ(pv_legibility_word(0x11), "invisible");
  // Cut, never rounded up: 2.96 is below 3 and must not read "3:1".
  EXPECT_EQ(pv_ratio_text(2.96), "2.9:1");
  EXPECT_EQ(pv_ratio_text(4.0), "4:1");
}

TEST(VxpanelPreview, RulesAreCheckedAsVxcustomChecksThem) {
  const std::string vxcustom = testkit::built("customize/vxcustom");
  struct Case {
    Words rules;
    const char* says;  // preview's one line, after "vxpanel: bad attribute spec 'WORD': "
  } const cases[] = {
      {{"wnnB", "rnnb"}, "position 4 (background colour) is 'B': it takes b u g c r m o w or * (lower case)"},
      {{"wnnb", "rnn"}, "it has 3 characters, not 4"},
      {{"wnnb", "rnnbb"}, "it has 5 characters, not 4"},
      {{"wnnb", "rnnb", "x***", "****"}, "position 1 (foreground colour) is 'x'"},
      {{"*", "****"}, "it has 1 characters, not 4"},
      {{"wxnb", "****"}, "position 2 (intensity) is 'x': it takes n (normal), b (bright) or *"},
      {{"wnxb", "****"}, "position 3 (blink) is 'x': it takes n (no), y (yes) or *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rules));
    Words args{"preview", sample()};
    args.insert(args.end(), c.rules.begin(), c.rules.end());
    const Outcome p = vxpanel(args);
    Words cmd{copy_of(sample(), "bad.pnl")};
    cmd.insert(cmd.end(), c.rules.begin(), c.rules.end());
    const Outcome v = run(vxcustom, cmd);
    EXPECT_EQ(v.status, 2);
    EXPECT_EQ(p.status, 2);
    // vxcustom says "Bad attribute detected -" and the word; preview names the same word, and why.
    const std::vector<std::string> vl = lines(v.out);
    ASSERT_GE(vl.size(), 4U);
    EXPECT_EQ(vl[2], "Bad attribute detected -");
    const std::string head = "vxpanel: bad attribute spec '" + vl[3] + "': ";
    EXPECT_EQ(p.err.rfind(head + c.says, 0), 0U) << p.err;
    EXPECT_EQ(std::count(p.err.begin(), p.err.end(), '\n'), 1) << p.err;
  }
  // Rules not in pairs: vxcustom shows its usage, preview its own; both exit 2.
  for (const Words& rules : std::vector<Words>{{}, {"wnnb"}, {"wnnb", "rnnb", "bnnb"}}) {
    Words args{"preview", sample()};
    args.insert(args.end(), rules.begin(), rules.end());
    const Outcome p = vxpanel(args);
    EXPECT_EQ(p.status, 2);
    EXPECT_NE(p.err.find("rules in pairs"), std::string::npos) << p.err;
  }
}

TEST(VxpanelPreview, AFileVxcustomWouldStopOnIsRefused) {
  // No start record: vxcustom cannot build its panel list.
  const std::string path = testkit::temp_path("nostart.pnl");
  panelfix::make_file(path, every_case_panels(), false);
  const Outcome r = vxpanel({"preview", path, "wnnb", "rnnb"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("vxcustom would stop on this file before it writes any panel: \"Error reading next index record\" "
                       "(exit status 1)"),
            std::string::npos)
      << r.err;
  const Outcome l = vxpanel({"list", path});
  EXPECT_EQ(l.status, 0);
  EXPECT_NE(l.out.find("there is no start record"), std::string::npos) << l.out;
  const Outcome c = vxpanel({"check", path});
  EXPECT_EQ(c.status, 0);
  EXPECT_NE(c.out.find("vxcustom finds none of the 3 panels"), std::string::npos) << c.out;
}

// The preview's private copy has one name, can be written and has a
// journal name that fits, so what vxcustom refuses on the file itself
// before any panel is looked at on the file: of a sound file and of a
// damaged one, which preview still tries on a copy.
TEST(VxpanelPreview, AFileVxcustomWouldNotOpenForWritingIsRefusedWithItsReason) {
  struct Case {
    const char* what;
    std::string name;
    bool linked;   // given a second name
    bool damaged;  // a byte of its index changed
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"a second name", "linked.pnl", true, false, "has 2 names (hard links)"},
      {"a second name, damaged", "linked-damaged.pnl", true, true, "has 2 names (hard links)"},
#ifndef _WIN32
      {"a journal name too long", std::string(245, 'L') + ".pnl", false, false, "name of its journal would be too long"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = testkit::temp_path(c.name);
    Bytes image = testkit::read_bytes(sample());
    if (c.damaged) image[3376] ^= 0xFF;
    testkit::write_bytes(path, image);
    if (c.linked) std::filesystem::create_hard_link(path, path + ".backup");
    const Bytes before = testkit::read_bytes(path);

    const Outcome v = run(testkit::built("customize/vxcustom"), {path, "wnnb", "rnnb"});
    ASSERT_EQ(v.status, 1);
    const std::string said = "vxcustom: " + path + ": ";
    const std::size_t at = v.err.find(said);
    ASSERT_NE(at, std::string::npos) << v.err;
    std::string reason = v.err.substr(at + said.size());
    reason = reason.substr(0, reason.find('\n'));
    ASSERT_NE(reason.find(c.reason), std::string::npos) << reason;
    const std::string expected = "vxcustom would stop on this file before it writes any panel: \"Failed to open panel "
                                 "file\" (" + reason + "; exit status 1)";

    std::vector<Words> runs = {{"preview", path, "wnnb", "rnnb"}};
    if (!c.damaged) runs.push_back({"show", path, "wnnb", "rnnb"});  // show refuses a damaged file as list does
    for (const Words& args : runs) {
      SCOPED_TRACE(args[0]);
      const Outcome r = vxpanel(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find(path + ": " + expected), std::string::npos) << r.err;
    }
    const Outcome j = vxpanel({"preview", "--format", "json", path, "wnnb", "rnnb"});
    EXPECT_EQ(j.status, 1);
    const nlohmann::json doc = nlohmann::json::parse(j.out);
    const nlohmann::json& file = doc.at("files").at(0);
    EXPECT_EQ(file.at("status"), c.damaged ? "damaged" : "stops");
    EXPECT_EQ(file.at("vxcustom").at("message"), "Failed to open panel file");
    EXPECT_EQ(file.at("vxcustom").at("reasons"), nlohmann::json::array({reason}));
    // Without rules there is nothing to write, and show draws the file.
    if (!c.damaged) {
      EXPECT_EQ(vxpanel({"show", path}).status, 0);
    }
    EXPECT_EQ(testkit::read_bytes(path), before);
  }
}

// A copy of the sample in which the record under `key` reads as stored
// unpacked: its length word is 0 (the verifier finds the block damaged).
std::string sample_with_unpacked(const std::string& key) {
  Bytes image = testkit::read_bytes(sample());
  pf_init();
  std::int16_t h = -1;
  EXPECT_EQ(pf_open(sample().c_str(), 'N', 'R', &h, -1), kPfOk);
  std::int16_t block = -1;
  std::int16_t slot = -1;
  EXPECT_EQ(pf_locate(h, &block, &slot, reinterpret_cast<const std::uint8_t*>(key.data())), kPfOk) << key;
  pf_close(&h, 'Y');
  const std::size_t at = static_cast<std::size_t>(block) * testkit::kBlock;
  const std::size_t record = get_le16(&image[at + testkit::kBlock - 2 - 2 * static_cast<std::size_t>(slot)]);
  put_le16(&image[at + record], 0);
  const std::string path = testkit::temp_path("unpacked-" + key.substr(2, 4) + ".pnl");
  testkit::write_bytes(path, image);
  return path;
}

// On a damaged file the preview still runs vxcustom on a copy, and names
// the panels it would write before it stops: exactly those the real run
// prints before its message. The sample's panels are CUST, HELP, MAIN (p
// and s) and MENU (m, whose other records vxcustom never reads).
TEST(VxpanelPreview, ADamagedFileNamesThePanelsVxcustomWouldWriteFirst) {
  Bytes no_index = testkit::read_bytes(sample());
  no_index[0] = 'X';
  const std::string not_opened = testkit::temp_path("not-opened.pnl");
  testkit::write_bytes(not_opened, no_index);
  struct Case {
    std::string path;
    const char* says;       // preview's second line, after "vxpanel: PATH: "
    Words printed;          // the real run's lines after the banner
  } const cases[] = {
      {sample_with_unpacked("iiMAIN"),
       "vxcustom would recolour and write panels CUST and HELP, then stop at panel MAIN: \"Error reading index "
       "record\" (the record is stored unpacked; exit status 1)",
       {"CUST", "HELP", "Error reading index record"}},
      {sample_with_unpacked("HELPcc"),
       "vxcustom would recolour and write panel CUST, then stop at panel HELP: \"Error reading control record\"",
       {"CUST", "Error reading control record"}},
      {sample_with_unpacked("iiCUST"),
       "vxcustom would stop at panel CUST before it writes any panel: \"Error reading index record\"",
       {"Error reading index record"}},
      {sample_with_unpacked("MENUaa"), "vxcustom would not stop on it: it would recolour and write panels CUST, HELP and MAIN",
       {"CUST", "HELP", "MAIN"}},
      {not_opened, "vxcustom would stop on this file before it writes any panel: \"Failed to open panel file\"",
       {"Failed to open panel file"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    const Bytes before = testkit::read_bytes(c.path);
    const Outcome chk = vxpanel({"check", c.path});
    EXPECT_EQ(chk.status, 1) << chk.out;
    const Outcome p = vxpanel({"preview", c.path, "w***", "r***"});
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.out, "");
    const std::vector<std::string> said = lines(p.err);
    ASSERT_EQ(said.size(), 2U) << p.err;
    EXPECT_EQ(said[0].rfind("vxpanel: " + c.path + ": the file is damaged", 0), 0U) << said[0];
    EXPECT_EQ(said[1].rfind("vxpanel: " + c.path + ": " + c.says, 0), 0U) << said[1];
    EXPECT_EQ(testkit::read_bytes(c.path), before);

    const std::string copy = copy_of(c.path, "damaged-run.pnl");
    const Outcome v = run(testkit::built("customize/vxcustom"), {copy, "w***", "r***"});
    std::vector<std::string> printed = lines(v.out);
    ASSERT_GE(printed.size(), 2U);
    printed.erase(printed.begin(), printed.begin() + 2);
    EXPECT_EQ(printed, c.printed);
    // The panels named are written: the copy changes exactly when there are any.
    EXPECT_EQ(testkit::read_bytes(copy) != before, c.printed.front().size() <= 4) << v.out;
  }
}

// vxcustom prints a panel's name up to its first zero byte, and a name may
// hold a newline: the panels it would write are named whole all the same.
TEST(VxpanelPreview, PanelsNamedWithANewlineOrAZeroByteAreNamedWhole) {
  std::string text;
  std::string error;
  ASSERT_EQ(pt_dump(sample().c_str(), &text, &error), kPtOk) << error;
  auto rename = [&text](const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
      text.replace(at, from.size(), to);
    }
  };
  rename("\"CUST", "\"C\\x0aST");
  rename("\"iiCUST\"", "\"iiC\\x0aST\"");
  rename("\"HELP", "\"H\\x00LP");
  rename("\"iiHELP\"", "\"iiH\\x00LP\"");
  rename("record \"iiMAIN\" packed", "record \"iiMAIN\" plain");  // vxcustom stops at MAIN
  const std::string path = testkit::temp_path("odd-names.pnl");
  ASSERT_EQ(pt_load(text, "odd-names.txt", path.c_str(), &error), kPtOk) << error;

  const Outcome p = vxpanel({"preview", path, "w***", "r***"});
  EXPECT_EQ(p.status, 1);
  const std::vector<std::string> said = lines(p.err);
  ASSERT_EQ(said.size(), 1U) << p.err;
  EXPECT_EQ(said[0].rfind("vxpanel: " + path +
                              ": vxcustom would recolour and write panels C\\x0aST and H\\x00LP, then stop at panel MAIN",
                          0),
            0U)
      << said[0];
}

// Copies of the sample with bytes changed anywhere: whatever the verifier
// lets through (mostly record contents) is listed, counted and previewed
// without a crash, and a preview that succeeds accounts for every byte.
TEST(VxpanelPreview, ChangedCopiesOfTheSampleNeverCrash) {
  const Bytes sound = testkit::read_bytes(sample());
  std::mt19937 rng(2024);
  auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* argv[] = {"vxcustom", "", "w***", "r***", "***u", "***b"};
  int previewed = 0;
  for (int iter = 0; iter < 300; ++iter) {
    Bytes image = sound;
    for (int k = pick(1, 6); k > 0; --k) {
      image[static_cast<std::size_t>(pick(0, static_cast<int>(image.size()) - 1))] =
          static_cast<std::uint8_t>(pick(0, 255));
    }
    const std::string path = testkit::temp_path("changed.pnl");
    testkit::write_bytes(path, image);
    pv_file f;
    std::vector<std::string> problems;
    std::string error;
    if (pv_open(path.c_str(), &f, &problems, &error) != kPvOk) {
      EXPECT_FALSE(error.empty());
      continue;
    }
    EXPECT_FALSE(pv_list_text(f, kFormatTable).empty());
    EXPECT_FALSE(pv_palette_text(f, kFormatTable, kDepth24).empty());
    pv_preview p;
    if (pv_run_preview(f, 6, argv, &p, &error) == kPvOk) {
      ++previewed;
      std::int32_t parts = p.location_bytes + p.other_bytes;
      for (const pv_change& c : p.changes) parts += c.bytes;
      EXPECT_EQ(parts, p.total);
      EXPECT_FALSE(pv_preview_text(f, p, kFormatTable, kDepth16).empty());
    } else {
      EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(testkit::read_bytes(path), image);
    fs::remove(path);
  }
  EXPECT_GT(previewed, 50);
}

// ---- usage and help ----

TEST(VxpanelUsage, HelpForTheProgramAndEachCommand) {
  const Outcome top = vxpanel({"--help"});
  EXPECT_EQ(top.status, 0);
  for (const char* cmd : {"check", "list", "palette", "preview", "show", "suggest", "dump", "load"}) {
    SCOPED_TRACE(cmd);
    EXPECT_NE(top.out.find(std::string("vxpanel ") + cmd + " "), std::string::npos);
    const Outcome h = vxpanel({cmd, "--help"});
    EXPECT_EQ(h.status, 0);
    EXPECT_EQ(h.out.rfind(std::string("usage: vxpanel ") + cmd, 0), 0U) << h.out;
    EXPECT_EQ(vxpanel({"help", cmd}).out, h.out);
  }
  for (const Words& bad : std::vector<Words>{{"check"},
                                             {"dump", "a", "b"},
                                             {"list", "--format", "csv", sample()},
                                             {"list", "--color=always", sample()},
                                             {"check", "--format=tsv", sample()},
                                             {"palette", "--frob", sample()},
                                             {"help", "frob"}}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    const Outcome r = vxpanel(bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: vxpanel"), std::string::npos) << r.err;
  }
}

}  // namespace
