// vxpanel show: the grids have the shape and cells of the records, in the
// 16-colour and 24-bit codes or as letters, and the after-picture is the
// file that vxcustom then writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/posix_only.h"
#include "customize/testing/panel_fixture.h"
#include "recmgr/pf.h"
#include "recmgr/testing/testkit.h"
#include "tools/panel_view.h"
#include "tools/testing/pvtest.h"
#include "tools/testing/testrun.h"

namespace {

namespace fs = std::filesystem;
using testkit::Bytes;
using toolrun::Outcome;
using Words = std::vector<std::string>;

std::string sample() { return testkit::built("examples/sample.pnl"); }

// vxpanel with colour decided by the words (never, unless they say), a
// terminal `columns` wide and COLORTERM as given.
Outcome show(Words args, const char* columns = "80", const char* colorterm = nullptr) {
  args.insert(args.begin(), "show");
  return toolrun::vxpanel(args, {{"COLUMNS", columns}, {"COLORTERM", colorterm}, {"NO_COLOR", nullptr}});
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The cells of each attribute record as show draws them without colour:
// the letter of the foreground colour, a capital when bright; '.' not set.
std::string letters(const Bytes& cells) {
  std::string s;
  for (const std::uint8_t v : cells) {
    if (v == 0) {
      s += '.';
    } else {
      const char c = "bugcrmow"[v & 7];
      s += (v & 8) != 0 ? static_cast<char>(c - 32) : c;
    }
  }
  return s;
}

// The attribute records of each panel of a file, key text to bytes.
std::map<std::string, Bytes> attr_records(const std::string& path) {
  pf_init();
  pv_file f;
  std::vector<std::string> problems;
  std::string error;
  EXPECT_EQ(pv_open(path.c_str(), &f, &problems, &error), kPvOk) << error;
  std::map<std::string, Bytes> out;
  for (const pv_panel& p : f.panels) {
    for (int i = 0; i < p.attr_records; ++i) {
      const pt_key k{p.name[0], p.name[1], p.name[2], p.name[3], 'a', static_cast<std::uint8_t>('a' + i)};
      for (const pt_record& r : f.records) {
        if (r.key != k) continue;
        // As show names it: a letter past the printable ones as \xHH.
        const std::uint8_t letter = k[5];
        char tail[8];
        std::snprintf(tail, sizeof tail, letter < 0x7F ? "%c" : "\\x%02x", letter);
        out[pv_name_text(p.name) + "a" + tail] = r.bytes;
      }
    }
  }
  return out;
}

// One record's picture in show's text: its heading, and its rows before
// and (with rules) after.
struct Drawn {
  std::string heading;
  std::vector<std::string> before;
  std::vector<std::string> after;
};

// Reads show's text drawn one above the other (or without rules).
std::map<std::string, Drawn> drawn(const std::string& out) {
  std::map<std::string, Drawn> d;
  Drawn* cur = nullptr;
  std::vector<std::string>* rows = nullptr;
  for (const std::string& l : lines(out)) {
    const std::size_t comma = l.find(", ");
    if (comma != std::string::npos && l.find(" cell") != std::string::npos && l.find(' ') == comma + 1) {
      cur = &d[l.substr(0, comma)];
      cur->heading = l;
      rows = &cur->before;
    } else if (cur != nullptr && l == "before:") {
      rows = &cur->before;
    } else if (cur != nullptr && l == "after:") {
      rows = &cur->after;
    } else if (l.empty() || l.rfind("  ", 0) == 0 || l.find(':') != std::string::npos || l.find(" (kind ") != std::string::npos) {
      rows = nullptr;
    } else if (rows != nullptr) {
      rows->push_back(l);
    }
  }
  return d;
}

// The rows of `cells` drawn `width` a row.
std::vector<std::string> rows_of(const std::string& cells, std::size_t width) {
  std::vector<std::string> r;
  for (std::size_t at = 0; at < cells.size(); at += width) r.push_back(cells.substr(at, width));
  return r;
}

using pvtest::generated;

// A panel whose records are shorter than a row, a row long, and of a length
// that leaves the last row short.
std::string odd_lengths_file() {
  const std::string path = testkit::temp_path("odd-lengths.pnl");
  panelfix::Panel p;
  p.name = "ODDS";
  p.control = panelfix::record(panelfix::kControlSize, 0x00, {{11, 0x1e}});
  Bytes c(123, 0x1f);
  c[0] = 0x00;
  c[122] = 0x9c;
  p.attrs = {{'a', Bytes(7, 0x70)}, {'b', Bytes(80, 0x07)}, {'c', c}};
  panelfix::make_file(path, {p});
  return path;
}

TEST(VxpanelShow, GridsHaveTheShapeOfTheRecords) {
  struct Case {
    std::string file;
    Words options;
    std::size_t width;
    std::map<std::string, std::string> headings;  // some records' headings
  } const cases[] = {
      {sample(), {}, 80,
       {{"MAINaa", "MAINaa, 2000 cells, 25 rows of 80"},
        {"CUSTab", "CUSTab, 1120 cells, 14 rows of 80"},
        {"HELPab", "HELPab, 80 cells, 1 row of 80"},
        {"MENUaa", "MENUaa, 288 cells, 3 rows of 80 and one of 48"}}},
      {sample(), {"--width", "40"}, 40, {{"MAINab", "MAINab, 400 cells, 10 rows of 40"}}},
      {sample(), {"--width=7"}, 7, {{"MAINaa", "MAINaa, 2000 cells, 285 rows of 7 and one of 5"}}},
      {odd_lengths_file(), {}, 80,
       {{"ODDSaa", "ODDSaa, 7 cells, 1 row of 7"},
        {"ODDSab", "ODDSab, 80 cells, 1 row of 80"},
        {"ODDSac", "ODDSac, 123 cells, 1 row of 80 and one of 43"}}},
      {generated("shape.pnl", {"--mixed", "--seed", "3"}), {}, 80, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + ::testing::PrintToString(c.options));
    Words args = c.options;
    args.push_back(c.file);
    const Outcome r = show(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    const std::map<std::string, Drawn> d = drawn(r.out);
    const std::map<std::string, Bytes> records = attr_records(c.file);
    EXPECT_EQ(d.size(), records.size());
    for (const auto& [key, bytes] : records) {
      SCOPED_TRACE(key);
      ASSERT_EQ(d.count(key), 1U) << r.out.substr(0, 2000);
      // Every cell is its byte's letter, rows of the width, the last maybe short.
      EXPECT_EQ(d.at(key).before, rows_of(letters(bytes), c.width));
      EXPECT_TRUE(d.at(key).after.empty());
      const auto h = c.headings.find(key);
      if (h != c.headings.end()) {
        EXPECT_EQ(d.at(key).heading, h->second);
      }
    }
  }
  // The letters come with their key, and a cell not set is told from black on black.
  const Outcome r = show({"--panel", "CUST", sample()});
  EXPECT_EQ(r.out.rfind("cells: the letter of the foreground colour: b black, u blue,", 0), 0U) << r.out;
  EXPECT_NE(r.out.find("\n  .     0x00   \"    \"    600  1:1 invisible  not set\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  b     0x80   \"bnnb\"     80  1:1 invisible  black on black\n"), std::string::npos) << r.out;
}

TEST(VxpanelShow, CellsInTheSixteenAndTheTwentyFourBitCodes) {
  // ODDSac: an unset cell, 121 cells of white on blue, a blinking light red on blue.
  const std::string file = odd_lengths_file();
  struct Case {
    const char* colorterm;
    std::string row1;  // the first row of ODDSac, as drawn
    std::string row2;
  } const cases[] = {
      {nullptr, "\x1b[0;90;40m.\x1b[0;97;44m" + std::string(79, 'W') + "\x1b[0m",
       "\x1b[0;97;44m" + std::string(42, 'W') + "\x1b[0;5;91;44mR\x1b[0m"},
      {"truecolor",
       "\x1b[0;38;2;85;85;85;48;2;0;0;0m.\x1b[0;38;2;255;255;255;48;2;0;0;170m" + std::string(79, 'W') + "\x1b[0m",
       "\x1b[0;38;2;255;255;255;48;2;0;0;170m" + std::string(42, 'W') + "\x1b[0;5;38;2;255;85;85;48;2;0;0;170mR\x1b[0m"},
      {"24bit",
       "\x1b[0;38;2;85;85;85;48;2;0;0;0m.\x1b[0;38;2;255;255;255;48;2;0;0;170m" + std::string(79, 'W') + "\x1b[0m",
       "\x1b[0;38;2;255;255;255;48;2;0;0;170m" + std::string(42, 'W') + "\x1b[0;5;38;2;255;85;85;48;2;0;0;170mR\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.colorterm == nullptr ? "(unset)" : c.colorterm);
    const Outcome r = show({"--color=always", file}, "80", c.colorterm);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> l = lines(r.out);
    const auto at = std::find(l.begin(), l.end(), "ODDSac, 123 cells, 1 row of 80 and one of 43");
    ASSERT_NE(at, l.end()) << r.out;
    ASSERT_GE(l.end() - at, 3);
    EXPECT_EQ(at[1], c.row1);
    EXPECT_EQ(at[2], c.row2);
    EXPECT_EQ(r.out.find("cells: the letter"), std::string::npos);  // the colours are the key
  }
  // No colour: NO_COLOR, --color=never, TERM=dumb, or not a terminal.
  for (const Words& w : {Words{"--color=never", file}, Words{file}}) {
    EXPECT_EQ(show(w, "80", "truecolor").out.find('\x1b'), std::string::npos);
  }
  EXPECT_EQ(toolrun::vxpanel({"show", file}, {{"NO_COLOR", "1"}, {"TERM", "dumb"}}).out.find('\x1b'),
            std::string::npos);
}

// The after-picture of show with rules is the picture of the file vxcustom
// writes: show it without rules after a real run on a copy, and compare,
// one above the other and side by side.
TEST(VxpanelShow, TheAfterPictureIsTheRealRun) {
  struct Case {
    std::string file;
    Words rules;
  } const cases[] = {
      {sample(), {"wnnb", "rnnb", "***u", "***c"}},
      {sample(), {"****", "bnyb"}},
      {odd_lengths_file(), {"**y*", "**n*", "w***", "o***"}},
      {generated("after.pnl", {"--panels", "12", "--seed", "5"}), {"w***", "r***", "***u", "***g"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + ::testing::PrintToString(c.rules));
    Words args{c.file};
    args.insert(args.end(), c.rules.begin(), c.rules.end());
    const Outcome stacked = show(args);
    ASSERT_EQ(stacked.status, 0) << stacked.err;

    const std::string copy = testkit::temp_path("shown.pnl");
    fs::copy_file(c.file, copy, fs::copy_options::overwrite_existing);
    Words run{copy};
    run.insert(run.end(), c.rules.begin(), c.rules.end());
    ASSERT_EQ(toolrun::run(testkit::built("customize/vxcustom"), run).status, 0);
    const Outcome real = show({copy});
    ASSERT_EQ(real.status, 0) << real.err;

    const std::map<std::string, Drawn> with = drawn(stacked.out);
    const std::map<std::string, Drawn> now = drawn(real.out);
    const std::map<std::string, Drawn> was = drawn(show({c.file}).out);
    ASSERT_EQ(with.size(), now.size());
    for (const auto& [key, d] : with) {
      SCOPED_TRACE(key);
      ASSERT_EQ(now.count(key), 1U);
      EXPECT_EQ(d.after, now.at(key).before);
      EXPECT_EQ(d.before, was.at(key).before);
    }

    // Side by side: each line is the before row, padded, four blanks, the after row.
    const Outcome beside = show(args, "164");
    ASSERT_EQ(beside.status, 0) << beside.err;
    const std::vector<std::string> l = lines(beside.out);
    for (const auto& [key, d] : with) {
      const auto at = std::find(l.begin(), l.end(), d.heading);
      ASSERT_NE(at, l.end()) << key;
      ASSERT_GT(l.end() - at, static_cast<std::ptrdiff_t>(d.before.size() + 1));
      EXPECT_EQ(at[1].rfind("before", 0), 0U);
      EXPECT_EQ(at[1].find("after"), 84U);
      for (std::size_t i = 0; i < d.before.size(); ++i) {
        std::string want = d.before[i] + std::string(80 - d.before[i].size() + 4, ' ') + d.after[i];
        while (want.back() == ' ') want.pop_back();
        EXPECT_EQ(at[2 + static_cast<std::ptrdiff_t>(i)], want);
      }
    }
    // The other attribute bytes: each place's value after, as the copy has it.
    auto places = [](const std::string& out) {
      std::vector<std::string> p;
      for (const std::string& line : lines(out)) {
        if (line.rfind("  control byte", 0) == 0 || line.rfind("  scrollbar", 0) == 0 || line.rfind("  field", 0) == 0) {
          std::string v = line.substr(line.rfind(" 0x") + 1);
          p.push_back(line.substr(2, line.find("  ", 2) - 2) + " " + v);
        }
      }
      return p;
    };
    EXPECT_EQ(places(stacked.out), places(real.out));
  }
}

TEST(VxpanelShow, PanelsAndWidthAreChecked) {
  const Outcome two = show({"--panel", "HELP", "--panel=MENU", sample()});
  ASSERT_EQ(two.status, 0) << two.err;
  const std::map<std::string, Drawn> d = drawn(two.out);
  EXPECT_EQ(d.size(), 3U);  // HELPaa, HELPab, MENUaa
  EXPECT_EQ(d.count("MENUaa"), 1U);
  EXPECT_NE(two.out.find("MENU (kind m): vxcustom leaves it alone, it recolours kinds p and s"), std::string::npos);

  const Outcome none = show({"--panel", "NOPE", sample()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("no panel NOPE in the file (its panels: CUST, HELP, MAIN and MENU)"), std::string::npos)
      << none.err;
  for (const Words& bad : std::vector<Words>{{"--width", "0", sample()},
                                             {"--width=1001", sample()},
                                             {"--width", "8x", sample()},
                                             {"--format", "tsv", sample()},
                                             {sample(), "wnnb"},
                                             {}}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    const Outcome r = show(bad);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: vxpanel show"), std::string::npos) << r.err;
  }
  // The narrowest grids, with rules: too narrow for the heading over grids
  // side by side, 1 and 2 are drawn one above the other; 3 is the narrowest
  // drawn side by side.
  for (const auto& [width, beside] : std::vector<std::pair<std::string, bool>>{{"1", false}, {"2", false}, {"3", true}}) {
    SCOPED_TRACE("--width " + width);
    const Outcome r = show({"--width", width, sample(), "wnnb", "rnnb"}, "80");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> l = lines(r.out);
    EXPECT_EQ(std::count(l.begin(), l.end(), "before:") == 0, beside);
    EXPECT_EQ(std::count(l.begin(), l.end(), "before after") > 0, beside);
  }
  const Outcome bad_att = show({sample(), "wnnb", "rnnB"});
  EXPECT_EQ(bad_att.status, 2);
  EXPECT_EQ(bad_att.err.rfind("vxpanel: bad attribute spec 'rnnB': ", 0), 0U) << bad_att.err;  // as preview says it
}

// The page says it is UTF-8, and stays so whatever the file is called: a
// byte of the name that begins no UTF-8 sequence is shown as \xHH, a
// control character escaped, and markup as text.
#ifdef _WIN32
VX_POSIX_ONLY(VxpanelShow, ThePageIsUtf8WhateverTheFileIsCalled, "Windows names are UTF-16")
#else
TEST(VxpanelShow, ThePageIsUtf8WhateverTheFileIsCalled) {
  const std::string dir = testkit::temp_path("pagename");
  fs::create_directories(dir);
  const std::string odd = dir + "/a\xff<b>&\n\xc3\xa9\xed\xa0\x80.pnl";  // then é, then a surrogate's encoding
  fs::copy_file(sample(), odd);
  const Outcome r = show({"--format", "html", odd});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string shown = dir + "/a\\xff&lt;b&gt;&amp;\\n\xc3\xa9\\xed\\xa0\\x80.pnl";
  EXPECT_NE(r.out.find("<h1>" + shown + "</h1>"), std::string::npos) << r.out.substr(0, 600);
  EXPECT_NE(r.out.find("<title>vxpanel show " + shown + "</title>"), std::string::npos);
}
#endif

// The page stands alone: nothing in it names anything outside it, and every
// cell of every record is drawn with the title of its value.
TEST(VxpanelShow, TheHtmlPageIsWholeAndHasEveryCell) {
  const Outcome r = show({"--format", "html", sample(), "wnnb", "rnnb", "***u", "***c"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string& h = r.out;
  EXPECT_EQ(h.rfind("<!DOCTYPE html>", 0), 0U);
  for (const char* outside : {"http:", "https:", "//", "src=", "href=", "url(", "@import", "<script", "<link"}) {
    EXPECT_EQ(h.find(outside), std::string::npos) << outside;
  }
  EXPECT_NE(h.find("default-src 'none'"), std::string::npos);
  std::size_t cells = 0;
  for (std::size_t at = h.find("<i class="); at != std::string::npos; at = h.find("<i class=", at + 1)) ++cells;
  std::size_t bytes = 0;
  for (const auto& [k, b] : attr_records(sample())) bytes += b.size();
  EXPECT_EQ(cells, 2 * bytes);  // before and after
  EXPECT_NE(h.find("<i class=\"a1f\" title=\"wbnu 0x1f, 13.2:1 AAA\"></i>"), std::string::npos);
  EXPECT_NE(h.find("<i class=\"a3f\" title=\"wbnc 0x3f, 2.8:1 fail\"></i>"), std::string::npos);
  EXPECT_NE(h.find("<i class=\"n\" title=\"not set, 0x00\"></i>"), std::string::npos);
  EXPECT_NE(h.find("left alone: vxcustom recolours kinds p and s"), std::string::npos);
  EXPECT_NE(h.find(".a1f{background:#0000aa;color:#ffffff}"), std::string::npos);
}

}  // namespace
