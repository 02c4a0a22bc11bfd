// Attribute specs and rules.
//
// An attribute byte is a text-mode display attribute: bits 0-2 foreground,
// bit 3 intensity, bits 4-6 background, bit 7 blink. An attribute spec names one in four
// lower-case letters (colour, intensity n/b, blink n/y, colour; '*' is a wild
// card in rules). Byte 0 means "not set" (four blanks); black on black,
// normal, without blink is stored as 0x80.
//
// A rule is a pair of specs on the command line (words 2k, 2k+1): the first
// rule whose from-spec matches a byte rewrites it with its to-spec.
#pragma once

#include <cstdint>

inline constexpr std::uint8_t kAttrUnset = 0x00;
inline constexpr std::uint8_t kAttrBlackOnBlack = 0x80;
inline constexpr int kSpecLength = 4;

// 0 when the character may stand in that position of an attribute spec, non-zero otherwise.
std::int16_t valid_colour(char c);     // b u g c r m o w *
std::int16_t valid_intensity(char c);  // n b *
std::int16_t valid_blink(char c);      // n y *

// 0 when `att` is a valid 4-character attribute spec: the four character checks in
// order, stopping at the first failure, then the end of the word.
std::int16_t check_spec(const char* att);

// Fills the 4 characters at att from the byte at attr. Returns 0.
std::int16_t attr_to_spec(const std::uint8_t* attr, char* att);

// Stores in *attr the value the 4 characters at att describe. Returns 0.
std::int16_t spec_to_attr(std::uint8_t* attr, const char* att);

// Applies the rules of the command line (argc, argv) to *attr: 0 when a rule
// matched and the byte was rewritten, 1 when none matched (byte untouched).
std::int16_t recolour_attr(int argc, const char* const* argv, std::uint8_t* attr);

// What the rules of one command line make of every byte value, worked out
// once by calling recolour_attr on each of the 256 values (0, which is
// matched as black on black, included). For every value v: matched[v] is 1
// when a rule matched (recolour_attr gave 0), and value[v] is the byte
// recolour_attr leaves (v itself when nothing matched). Looking a byte up
// gives exactly what recolour_attr would do to it.
inline constexpr int kByteValues = 256;
struct RuleTable {
  std::uint8_t value[kByteValues];
  std::uint8_t matched[kByteValues];
};

// Fills *t for the rules of (argc, argv). Returns 0.
std::int16_t build_rule_table(int argc, const char* const* argv, RuleTable* t);

// The table for the rules of (argc, argv): built on first use and again
// whenever the rule words differ from those it was last built for. The
// reference stays valid until the next call.
const RuleTable& rule_table(int argc, const char* const* argv);
