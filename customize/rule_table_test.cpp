// The precomputed rule table: for every byte value and a range of rule sets
// it must say exactly what recolour_attr does, and the cached table must
// follow the rule words when they change.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "customize/attr.h"

namespace {

// A command line: program, panel file, then the rule words.
struct Line {
  std::vector<std::string> words;
  std::vector<const char*> argv;
  explicit Line(std::vector<std::string> rules) : words{"vxcustom", "f.pnl"} {
    for (std::string& r : rules) words.push_back(std::move(r));
    for (const std::string& w : words) argv.push_back(w.c_str());
  }
  int argc() const { return static_cast<int>(argv.size()); }
};

struct RuleCase {
  std::vector<std::string> rules;
  const char* why;
};

TEST(RuleTable, GivesWhatRecolourAttrGivesForEveryByte) {
  const std::vector<RuleCase> cases = {
      {{"w***", "r***"}, "one rule on the foreground"},
      {{"****", "****"}, "everything matches and keeps its value; 0 stays 0"},
      {{"b***", "w***"}, "0 is matched as black on black and becomes 0x07"},
      {{"****", "bnyb"}, "black on black with blink is stored as 0x80"},
      {{"**y*", "**n*"}, "0x80 does not match a blinking from-spec"},
      {{"w***", "r***", "r***", "g***"}, "the first matching rule is the only one applied"},
      {{"***u", "***b", "**y*", "**n*", "*b**", "*n**"}, "three rules"},
      {{"wnnb", "rnnb", "odd"}, "an unpaired last word is no rule"},
      {{}, "no rules: nothing matches"},
  };
  for (const RuleCase& c : cases) {
    Line line(c.rules);
    RuleTable t{};
    ASSERT_EQ(build_rule_table(line.argc(), line.argv.data(), &t), 0);
    for (int v = 0; v < kByteValues; ++v) {
      std::uint8_t b = static_cast<std::uint8_t>(v);
      const std::int16_t r = recolour_attr(line.argc(), line.argv.data(), &b);
      EXPECT_EQ(t.matched[v], r == 0 ? 1 : 0) << c.why << ", byte " << v;
      EXPECT_EQ(t.value[v], b) << c.why << ", byte " << v;
    }
  }
}

TEST(RuleTable, CachedTableFollowsChangedRuleWords) {
  // The same argv array with other contents: the cache must compare the
  // words, not the pointers.
  std::string from = "w***";
  std::string to = "r***";
  const char* argv[] = {"vxcustom", "f.pnl", from.c_str(), to.c_str()};
  EXPECT_EQ(rule_table(4, argv).value[0x07], 0x04);
  to[0] = 'g';
  EXPECT_EQ(rule_table(4, argv).value[0x07], 0x02);
  EXPECT_EQ(rule_table(4, argv).matched[0x70], 0);
  // A word that the kept one begins, or that begins the kept one, is
  // another word: wnnb (0x07) becomes rbnb, then rbyu, then rbnb again.
  std::string longer = "rbyu";
  std::string shorter = "rb";
  argv[3] = shorter.c_str();
  EXPECT_EQ(rule_table(4, argv).value[0x07], 0x0C);
  argv[3] = longer.c_str();
  EXPECT_EQ(rule_table(4, argv).value[0x07], 0x9C);
  argv[3] = shorter.c_str();
  EXPECT_EQ(rule_table(4, argv).value[0x07], 0x0C);
  // Fewer words: the table is built again, here with no rule at all.
  EXPECT_EQ(rule_table(2, argv).matched[0x07], 0);
  EXPECT_EQ(rule_table(2, argv).value[0x07], 0x07);
}

}  // namespace
