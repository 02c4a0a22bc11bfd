// vxpanel suggest: applied with vxcustom, its rules leave no attribute
// below the ratio, in the sample and in generated files; each rule goes to
// the nearest attribute spec, as worked out by hand.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "customize/attr.h"
#include "recmgr/pf.h"
#include "recmgr/testing/testkit.h"
#include "tools/panel_view.h"
#include "tools/testing/pvtest.h"
#include "tools/testing/testrun.h"

namespace {

namespace fs = std::filesystem;
using toolrun::Outcome;
using Words = std::vector<std::string>;

// Splits at any run of whitespace, so the lone newline that suggest prints when it has no rules
// gives an empty vector, not one empty word.
std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

using pvtest::generated;
using pvtest::view_of;

// Closes the loop through the real programs: the words suggest prints are handed to vxcustom, the
// file it leaves is read back, and suggest is run on that file again. Five files at three ratios
// make fifteen such rounds.
TEST(VxpanelSuggest, TheRulesReachTheRatio) {
  const std::string sample = testkit::built("examples/sample.pnl");
  // The sample after rules that make it hard to read, so that there is much to mend.
  const std::string spoilt = testkit::temp_path("spoilt.pnl");
  // vxcustom changes the file it is given, so it gets a copy and the built sample stays as the
  // other tests expect it.
  fs::copy_file(sample, spoilt, fs::copy_options::overwrite_existing);
  // The words after the file are pairs, from and then to. The four positions of a spec are
  // foreground, intensity, blink and background, so the second pair is about blue backgrounds
  // whatever stands on them.
  ASSERT_EQ(toolrun::run(testkit::built("customize/vxcustom"), {spoilt, "wnnb", "rnnb", "***u", "***c", "w***", "m***"})
                .status,
            0);
  const std::vector<std::string> files = {
      sample,
      spoilt,
      generated("suggest-mixed.pnl", {"--mixed", "--seed", "11"}),
      generated("suggest-fields.pnl", {"--fields", "--seed", "4"}),
      generated("suggest-panels.pnl", {"--panels", "30", "--seed", "9"}),
  };
  for (const std::string& file : files) {
    for (const char* ratio : {"3", "4.5", "7"}) {
      SCOPED_TRACE(file + " --min " + ratio);
      const Outcome s = toolrun::vxpanel({"suggest", "--min", ratio, "--format", "rules", file});
      ASSERT_EQ(s.status, 0) << s.err;
      const std::vector<std::string> rules = words(s.out);
      // An odd count would shift from and to words against each other, and the loop below relies
      // on whole pairs.
      ASSERT_EQ(rules.size() % 2, 0U) << s.out;
      // Odd indexes hold the to-specs, and i - 1 is the from-spec of the same rule; index 2 within
      // a spec is its blink letter.
      for (std::size_t i = 1; i < rules.size(); i += 2) {
        std::uint8_t to = 0;
        spec_to_attr(&to, rules[i].c_str());
        EXPECT_NE(pv_legibility(to), kPvInvisible) << rules[i];  // never a foreground on itself
        EXPECT_EQ(rules[i - 1][2], rules[i][2]) << "blink is kept";
      }
      const std::string copy = testkit::temp_path("suggested.pnl");
      fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
      // Without rules the copy stays equal to the input, which must then pass the palette checks
      // as it is.
      if (!rules.empty()) {
        Words run{copy};
        run.insert(run.end(), rules.begin(), rules.end());
        ASSERT_EQ(toolrun::run(testkit::built("customize/vxcustom"), run).status, 0);
      }
      const pv_file after = view_of(copy);
      // Converted from the same text the program was given, so both sides compare against the same
      // number.
      const double r = std::stod(ratio);
      // The values come from the file vxcustom wrote, not from the suggestions, so a rule that was
      // printed but did not take effect fails here.
      for (const auto& [v, uses] : pv_palette(after)) {
        EXPECT_NE(pv_legibility(v), kPvInvisible) << "value " << static_cast<int>(v);
        EXPECT_GE(pv_contrast(v), r) << "value " << static_cast<int>(v);
      }
      // Once mended, nothing more is suggested, and standard error says so.
      const Outcome again = toolrun::vxpanel({"suggest", "--min", ratio, "--format", "rules", copy});
      EXPECT_EQ(again.status, 0);
      // An attribute that no rule can mend also leaves this line empty and the status 0. Only the
      // message below tells the cases apart, because suggest prints it just when its list of
      // suggestions is empty.
      EXPECT_EQ(again.out, "\n");
      EXPECT_NE(again.err.find(copy + ": every attribute vxcustom recolours reaches " + pv_ratio_text(r) +
                               " already: no rules needed"),
                std::string::npos)
          << again.err;
    }
  }
}

TEST(VxpanelSuggest, EachRuleGoesToTheNearestSpec) {
  // Worked out by hand with the contrast table of VxpanelContrast.
  struct Case {
    const char* from;
    double ratio;
    // Equal to `from` when no rule is expected.
    const char* to;
    const char* why;
  } const cases[] = {
      {"rnnb", 4.5, "rbnb", "toggling the intensity: light red on black, 6.6:1"},
      {"rnnb", 7, "wnnb", "light red is 6.6:1; the foreground changes, the most contrast: light grey 9:1"},
      {"bnnb", 4.5, "wnnb", "dark grey on black is 2.8:1; a foreground of its own, the most contrast"},
      {"wbnc", 4.5, "wbnb", "no foreground on cyan is 4.5:1 in one step; the background, to black, 21:1"},
      {"unyw", 4.5, "unyw", "blue on light grey blinking, 5.7:1, is readable: no rule"},
      {"bnyu", 3, "wnyu", "black on blue blinking, 1.5:1: light grey on blue, 5.7:1, the most in one step"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + c.why);
    // A one-panel file whose only attribute is `from`.
    const std::string path = testkit::temp_path("one.pnl");
    std::uint8_t v = 0;
    spec_to_attr(&v, c.from);
    char attr[64];
    std::snprintf(attr, sizeof attr, "record \"ONE aa\" packed 4\n  %02x*4\n", v);
    // Four records, as the closing line must say, since load checks that count. The attribute
    // stands four times in the last one, which is where the 4 bytes expected below come from.
    const std::string text = std::string("record \"ii\\x00\\x00\\x00\\x00\" packed 1\n  00\n") +
                             "record \"iiONE \" packed 1\n  70\n" + "record \"ONE cc\" packed 4\n  00*4\n" + attr +
                             "end 4 records\n";
    const std::string txt = testkit::temp_path("one.txt");
    testkit::write_bytes(txt, testkit::Bytes(text.begin(), text.end()));
    // The path is the same for every case, so the file of the case before is removed and load
    // builds a new one.
    fs::remove(path);
    const Outcome load = toolrun::vxpanel({"load", txt, path});
    ASSERT_EQ(load.status, 0) << load.err;
    const std::vector<pv_suggestion> s = pv_suggest(view_of(path), c.ratio);
    // One side is made a std::string so that the letters are compared, not the two pointers. The
    // continue keeps an empty result away from s[0].
    if (std::string(c.from) == c.to) {
      EXPECT_TRUE(s.empty());
      continue;
    }
    ASSERT_EQ(s.size(), 1U);
    EXPECT_TRUE(s[0].found);
    EXPECT_EQ(pv_spec(s[0].to), c.to);
    EXPECT_EQ(s[0].bytes, 4);
  }
}

TEST(VxpanelSuggest, WhatCannotBeMadeReadableIsNamed) {
  const std::string sample = testkit::built("examples/sample.pnl");
  // 22 is within the 1 to 100 that --min takes but above 21:1, the most the palette offers, so the
  // request is valid and no rule can meet it. That is still a status of 0.
  const Outcome t = toolrun::vxpanel({"suggest", "--min", "22", sample});
  ASSERT_EQ(t.status, 0) << t.err;
  EXPECT_NE(t.out.find("cannot be made readable:\n  0x07 \"wnnb\" (light grey on black, 3826 bytes): no foreground "
                       "and background of the 16-colour palette reach 22:1 (the most is 21:1, white on black)"),
            std::string::npos)
      << t.out;
  // The same request with the = form of both options. In the rules form the reason goes to
  // standard error, so that standard output can be put on a vxcustom command line.
  const Outcome r = toolrun::vxpanel({"suggest", "--min=22", "--format=rules", sample});
  EXPECT_EQ(r.out, "\n");
  EXPECT_NE(r.err.find("\"wnnb\" cannot be made readable"), std::string::npos) << r.err;
  // The text form names the rules and how to apply them.
  const Outcome d = toolrun::vxpanel({"suggest", sample});
  // No --min here, so the default of 4.5 applies. The unset value 0 is matched as bnnb: of the 680
  // bytes 600 hold 0, and the other 80 hold 0x80.
  EXPECT_NE(d.out.find("  'bnnb'  'wnnb'  0x80  1:1 invisible  ->  0x07  9:1 AAA  light grey on black  680 bytes, "
                       "600 of them not set\n"),
            std::string::npos)
      << d.out;
  EXPECT_NE(d.out.find("  vxcustom " + sample + " 'bnnb' 'wnnb'\n"), std::string::npos) << d.out;
  // strtod alone would take several of these: 0x5 as 5, 1e1 as 10 and " 5" as 5, all within range.
  // The parser therefore first asks for a leading digit, then only digits and at most one point.
  // 0.5 passes that and fails the lower bound of 1; html is a format of show, not of suggest.
  for (const Words& bad : std::vector<Words>{{"suggest", "--min", "x", sample},
                                             {"suggest", "--min=0.5", sample},
                                             {"suggest", "--min=0x5", sample},
                                             {"suggest", "--min=1e1", sample},
                                             {"suggest", "--min= 5", sample},
                                             {"suggest", "--min=4..5", sample},
                                             {"suggest", "--format", "html", sample},
                                             {"suggest", sample, sample}}) {
    EXPECT_EQ(toolrun::vxpanel(bad).status, 2) << ::testing::PrintToString(bad);
  }
}

}  // namespace
