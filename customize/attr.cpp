// Attribute specs: the character checks, the translations between an
// attribute byte and its 4-letter attribute spec, and the application of the rules of
// the command line to one byte.
#include "customize/attr.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Colour letters by value (bits 0-2 of the foreground, 4-6 of the background).
constexpr char kColourLetters[] = "bugcrmow";
constexpr int kColours = 8;

constexpr char kWild = '*';
constexpr char kBlank = ' ';
constexpr char kNormal = 'n';
constexpr char kBright = 'b';
constexpr char kNoBlink = 'n';
constexpr char kBlink = 'y';

// Positions of the four characters of an attribute spec.
constexpr int kPosFore = 0;
constexpr int kPosIntensity = 1;
constexpr int kPosBlink = 2;
constexpr int kPosBack = 3;

// Attribute byte fields.
constexpr std::uint8_t kForeMask = 0x07;
constexpr std::uint8_t kIntensityBit = 0x08;
constexpr int kBackShift = 4;
constexpr std::uint8_t kBlinkBit = 0x80;

// The first rule word on the command line (words 0 and 1 are the program
// and the panel file).
constexpr int kFirstRuleWord = 2;

// What a byte 0 is matched as: black on black, normal, no blink.
constexpr char kUnsetSpec[kSpecLength + 1] = "bnnb";

// The attribute spec of the byte being recoloured: four letters and a terminating zero.
char g_spec_work[kSpecLength + 1];

// The value of a colour letter; anything but u g c r m o w counts as 0.
std::uint8_t colour_value(char c) {
  for (int v = 1; v < kColours; ++v) {
    if (kColourLetters[v] == c) return static_cast<std::uint8_t>(v);
  }
  return 0;
}

bool one_of(char c, const char* letters) {
  for (const char* p = letters; *p != '\0'; ++p) {
    if (*p == c) return true;
  }
  return false;
}

}  // namespace

std::int16_t valid_colour(char c) { return one_of(c, "bugcrmow*") ? 0 : 1; }
std::int16_t valid_intensity(char c) { return one_of(c, "nb*") ? 0 : 1; }
std::int16_t valid_blink(char c) { return one_of(c, "ny*") ? 0 : 1; }

std::int16_t check_spec(const char* att) {
  // Each check fails on the terminating zero, so a short attribute spec stops at its
  // end and nothing after it is read.
  if (valid_colour(att[kPosFore]) != 0) return 1;
  if (valid_intensity(att[kPosIntensity]) != 0) return 1;
  if (valid_blink(att[kPosBlink]) != 0) return 1;
  if (valid_colour(att[kPosBack]) != 0) return 1;
  return att[kSpecLength] == '\0' ? 0 : 1;
}

std::int16_t attr_to_spec(const std::uint8_t* attr, char* att) {
  const std::uint8_t a = *attr;
  for (int i = 0; i < kSpecLength; ++i) att[i] = kBlank;
  if (a == kAttrUnset) return 0;
  att[kPosFore] = kColourLetters[a & kForeMask];
  att[kPosIntensity] = (a & kIntensityBit) != 0 ? kBright : kNormal;
  att[kPosBlink] = (a & kBlinkBit) != 0 ? kBlink : kNoBlink;
  att[kPosBack] = kColourLetters[(a >> kBackShift) & kForeMask];
  // Black on black without blink is stored with the blink bit set.
  if (a == kAttrBlackOnBlack) att[kPosBlink] = kNoBlink;
  return 0;
}

std::int16_t spec_to_attr(std::uint8_t* attr, const char* att) {
  bool blank = true;
  for (int i = 0; i < kSpecLength; ++i) blank = blank && att[i] == kBlank;
  if (blank) {
    *attr = kAttrUnset;
    return 0;
  }
  std::uint8_t a = colour_value(att[kPosFore]);
  if (att[kPosIntensity] == kBright) a |= kIntensityBit;
  if (att[kPosBlink] == kBlink) a |= kBlinkBit;
  a = static_cast<std::uint8_t>(a | (colour_value(att[kPosBack]) << kBackShift));
  // 0 would read as "not set": black on black is stored as 0x80 (which
  // also stands for black on black with blink, which cannot be stored).
  if (a == kAttrUnset) a = kAttrBlackOnBlack;
  *attr = a;
  return 0;
}

std::int16_t recolour_attr(int argc, const char* const* argv, std::uint8_t* attr) {
  const std::uint8_t entry = *attr;
  if (entry == kAttrUnset) {
    for (int i = 0; i <= kSpecLength; ++i) g_spec_work[i] = kUnsetSpec[i];
  } else {
    attr_to_spec(attr, g_spec_work);
    g_spec_work[kSpecLength] = '\0';
  }

  // The first rule whose from-spec matches wins. The work area holds letters
  // only, so a from-spec's terminating zero never matches and a short word
  // is never read past its end.
  const char* to = nullptr;
  for (int i = kFirstRuleWord; i + 1 < argc; i += 2) {
    const char* from = argv[i];
    int k = 0;
    while (k < kSpecLength && (from[k] == kWild || from[k] == g_spec_work[k])) ++k;
    if (k == kSpecLength) {
      to = argv[i + 1];
      break;
    }
  }
  if (to == nullptr) return 1;

  // Wild cards keep the byte's own letters; a to-spec is not read past its end.
  for (int k = 0; k < kSpecLength && to[k] != '\0'; ++k) {
    if (to[k] != kWild) g_spec_work[k] = to[k];
  }
  spec_to_attr(attr, g_spec_work);
  if (entry == kAttrUnset && *attr == kAttrBlackOnBlack) *attr = kAttrUnset;
  return 0;
}

std::int16_t build_rule_table(int argc, const char* const* argv, RuleTable* t) {
  for (int v = 0; v < kByteValues; ++v) {
    auto b = static_cast<std::uint8_t>(v);
    t->matched[v] = recolour_attr(argc, argv, &b) == 0 ? 1 : 0;
    t->value[v] = b;
  }
  return 0;
}

namespace {

// The last table built by rule_table, and the rule words it was built from.
struct CachedRules {
  bool built = false;
  std::vector<std::string> words;
  RuleTable table;
};
CachedRules g_rules;

// True when the C string `word` has exactly the characters of `kept` (a word
// taken from a C string, so with no zero byte inside). Compared a character
// at a time, the first difference ending it: no length is counted first, and
// nothing past the end of `word` is read.
bool same_word(const std::string& kept, const char* word) {
  const std::size_t n = kept.size();
  for (std::size_t k = 0; k < n; ++k) {
    if (word[k] != kept[k]) return false;
  }
  return word[n] == '\0';
}

bool same_rule_words(int argc, const char* const* argv) {
  const int first = argc > kFirstRuleWord ? kFirstRuleWord : argc;
  if (!g_rules.built || g_rules.words.size() != static_cast<std::size_t>(argc - first)) return false;
  for (int i = first; i < argc; ++i) {
    if (!same_word(g_rules.words[static_cast<std::size_t>(i - first)], argv[i])) return false;
  }
  return true;
}

}  // namespace

const RuleTable& rule_table(int argc, const char* const* argv) {
  if (!same_rule_words(argc, argv)) {
    g_rules.words.clear();
    for (int i = kFirstRuleWord; i < argc; ++i) g_rules.words.emplace_back(argv[i]);
    build_rule_table(argc, argv, &g_rules.table);
    g_rules.built = true;
  }
  return g_rules.table;
}
