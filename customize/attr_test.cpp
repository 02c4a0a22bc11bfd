// Attribute specs: the translations in both directions, the rules applied to
// one byte, and the character checks on the words of the command line.
#include "customize/attr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The array gets no terminating zero from attr_to_spec, so the string is built with an explicit
// length; without it the constructor would read past s.
std::string spec_of(std::uint8_t a) {
  char s[kSpecLength];
  EXPECT_EQ(attr_to_spec(&a, s), 0);
  return std::string(s, kSpecLength);
}

// c_str() hands over the characters of att in place; spec_to_attr reads four of them, so att must
// hold at least that many.
std::uint8_t attr_of(const std::string& att) {
  std::uint8_t a = 0xA5;  // overwritten in every case
  EXPECT_EQ(spec_to_attr(&a, att.c_str()), 0);
  return a;
}

// Shared by two tests: the first expects attr and att to give each other, the second only that att
// gives attr. The rule text goes to SCOPED_TRACE, so a failure names its row.
struct TranslationCase {
  std::uint8_t attr;
  const char* att;
  const char* rule;
};

// Worked example for 0x1E: the low three bits are 6 (o), bit 3 is set (b), bit 7 is clear (n) and
// bits 4-6 are 1 (u), which gives "obnu".
TEST(AttrSpec, TranslatesBothWays) {
  const std::vector<TranslationCase> cases = {
      {0x1E, "obnu", "colour 6 bright on colour 1"},
      {0x00, "    ", "0 is not set: four blanks"},
      {0x80, "bnnb", "0x80 is black on black, normal, no blink"},
      {0x87, "wnyb", "0x87 is an ordinary blinking attribute; only 0x80 is special"},
      {0x07, "wnnb", "white on black"},
      {0x08, "bbnb", "bright black on black"},
      {0x70, "bnnw", "black on white"},
      {0xFF, "wbyw", "every bit set"},
      {0x4A, "gbnr", "foreground bits 0-2, background bits 4-6"},
  };
  for (const TranslationCase& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(spec_of(c.attr), c.att);
    EXPECT_EQ(attr_of(c.att), c.attr);
  }
}

// Checked in one direction only, because several specs share a byte: "bnyb" and "bnnb" both give
// 0x80, which reads back as "bnnb". In "?b?b" the unknown letters add nothing, so only the
// intensity bit remains, 0x08.
TEST(AttrSpec, SpecsThatAreNotAByteDescribeTheClosestOne) {
  const std::vector<TranslationCase> cases = {
      {0x80, "bnyb", "black on black with blink cannot be stored: 0x80"},
      {0x80, "bnnb", "an attribute spec that would give 0 gives 0x80"},
      {0x80, "xnnX", "unknown colour letters count as black"},
      {0x80, "   b", "only four blanks are \"not set\""},
      {0x08, "?b?b", "intensity is set by 'b' alone"},
  };
  for (const TranslationCase& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(attr_of(c.att), c.attr);
  }
}

TEST(AttrSpec, EveryByteSurvivesTheRoundTrip) {
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int b = 0; b <= 255; ++b) {
    const auto a = static_cast<std::uint8_t>(b);
    EXPECT_EQ(attr_of(spec_of(a)), a) << "byte " << b << " attribute spec '" << spec_of(a) << "'";
  }
}

TEST(AttrSpec, AttrToSpecWritesFourCharactersOnly) {
  char s[kSpecLength + 2];
  // '#' is no spec character, so a fifth character or a terminating zero written by attr_to_spec
  // would show in the two guard places after the spec.
  std::memset(s, '#', sizeof s);
  const std::uint8_t a = 0x1E;
  attr_to_spec(&a, s);
  EXPECT_EQ(s[kSpecLength], '#');
  EXPECT_EQ(s[kSpecLength + 1], '#');
}

// ---- recolour_attr ----

struct RecolourCase {
  // An even number of words, since each rule takes two.
  std::vector<std::string> rules;  // from, to, from, to ...
  std::uint8_t before;
  std::uint8_t after;
  std::int16_t result;
  const char* rule;
};

// The program and file names fill words 0 and 1, so the first rule starts at word 2, where
// recolour_attr expects it. The pointers borrow from the strings in rules, which outlive the call.
std::int16_t recolour(const std::vector<std::string>& rules, std::uint8_t* a) {
  std::vector<const char*> argv{"vxcustom", "panels.dat"};
  for (const std::string& r : rules) argv.push_back(r.c_str());
  return recolour_attr(static_cast<int>(argv.size()), argv.data(), a);
}

// Worked example: 0x17 is "wnnu". With w*** to r*** it becomes "rnnu", 0x14, and the r*** rule
// after it is not tried on the result. With w*n* to *b*r it becomes "wbnr", 0x4F.
TEST(RecolourAttr, AppliesTheFirstMatchingRule) {
  const std::vector<RecolourCase> cases = {
      {{"****", "****"}, 0x07, 0x07, 0, "a match rewrites the byte even to its own value"},
      {{"w***", "r***", "r***", "g***"}, 0x17, 0x14, 0, "first rule wins: white ends red, not green"},
      {{"r***", "g***", "w***", "r***"}, 0x17, 0x14, 0, "a later rule applies when the first does not match"},
      {{"g***", "r***"}, 0x17, 0x17, 1, "no rule matches: byte untouched, result 1"},
      {{"b***", "w***"}, 0x00, 0x07, 0, "0 is matched as bnnb and can be given a colour"},
      {{"****", "****"}, 0x00, 0x00, 0, "0 left black on black stays 0, still a match"},
      {{"bnnb", "bnnb"}, 0x00, 0x00, 0, "0 matches bnnb exactly and stays 0"},
      {{"**y*", "w***"}, 0x00, 0x00, 1, "0 has no blink"},
      {{"**y*", "w***"}, 0x80, 0x80, 1, "0x80 is matched as bnnb: blink n"},
      {{"bnnb", "*b**"}, 0x80, 0x08, 0, "0x80 matches bnnb and its blink bit is not carried over"},
      {{"****", "bnyb"}, 0x1E, 0x80, 0, "black on black with blink is stored as 0x80"},
      {{"****", "b**b"}, 0x07, 0x80, 0, "a non-zero byte made black on black becomes 0x80, not 0"},
      {{"**y*", "*b**"}, 0x87, 0x8F, 0, "0x87 is an ordinary blinking byte"},
      {{"*b**", "****"}, 0x87, 0x87, 1, "wild cards on the from side match, letters must equal"},
      {{"w*n*", "*b*r"}, 0x17, 0x4F, 0, "to-spec letters replace, wild cards keep the byte's letters"},
  };
  for (const RecolourCase& c : cases) {
    SCOPED_TRACE(c.rule);
    // recolour_attr rewrites the byte in place, so it works on a copy of the const case. Result
    // and byte are both checked because a match may leave the byte as it was.
    std::uint8_t a = c.before;
    EXPECT_EQ(recolour(c.rules, &a), c.result);
    EXPECT_EQ(a, c.after);
  }
}

TEST(RecolourAttr, WithoutRulesNothingMatches) {
  std::uint8_t a = 0x1E;
  const char* argv[] = {"vxcustom", "panels.dat"};
  // An argument count of 2 ends just before the first rule word.
  EXPECT_EQ(recolour_attr(2, argv, &a), 1);
  EXPECT_EQ(a, 0x1E);
}

// ---- Character checks ----

TEST(AttrSpec, EachCheckAcceptsExactlyItsLetters) {
  struct Check {
    std::int16_t (*fn)(char);
    const char* accepted;
  };
  const std::vector<Check> checks = {
      {valid_colour, "bugcrmow*"},
      {valid_intensity, "nb*"},
      {valid_blink, "ny*"},
  };
  for (const Check& ch : checks) {
    SCOPED_TRACE(ch.accepted);
    // Values from 128 up turn negative where char is signed, and the checks must refuse those too.
    // Zero needs its own test in want because strchr also finds the terminator of accepted.
    for (int c = 0; c <= 255; ++c) {
      // Capitals, blanks and the zero ending a short word all fail.
      const bool want = c != 0 && std::strchr(ch.accepted, c) != nullptr;
      EXPECT_EQ(ch.fn(static_cast<char>(c)) == 0, want) << "character " << c;
    }
  }
}

// The word in a heap area of exactly its length plus the zero, so that a
// read past the end of a short word is caught by the sanitizer.
std::int16_t check_exact(const std::string& word) {
  auto area = std::make_unique<char[]>(word.size() + 1);
  // Copies the terminating zero as well, the last byte a check of a short word may read.
  std::memcpy(area.get(), word.c_str(), word.size() + 1);
  return check_spec(area.get());
}

// Short words rely on the checks stopping at the first failure: in "wn" the third character is the
// terminating zero, which the blink check refuses before anything beyond it is read. "wnnbb"
// passes all four character checks and fails only because the word does not end there.
TEST(CheckSpec, AcceptsFourValidCharactersOnly) {
  struct Case {
    const char* word;
    bool ok;
    const char* rule;
  };
  const std::vector<Case> cases = {
      {"wnnb", true, "a plain attribute spec"},
      {"****", true, "wild cards everywhere"},
      {"obyu", true, "bright, blinking"},
      {"", false, "empty word fails at its end"},
      {"w", false, "one character fails at its end"},
      {"wn", false, "two characters fail at the blink check"},
      {"wnn", false, "three characters fail at the second colour check"},
      {"wnnbb", false, "five characters fail at the end of the word"},
      {"Wnnb", false, "capital colour"},
      {"wNnb", false, "capital intensity"},
      {"wnYb", false, "capital blink"},
      {"wnnB", false, "capital background"},
      {"wynb", false, "blink letter in the intensity position"},
      {"wnbb", false, "intensity letter in the blink position"},
      {"xnnb", false, "unknown colour"},
      {"    ", false, "blanks are not an attribute spec on the command line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Only zero against non-zero is compared, so the position named in the rule text is not itself
    // tested.
    EXPECT_EQ(check_exact(c.word) == 0, c.ok) << "'" << c.word << "'";
  }
}

}  // namespace
