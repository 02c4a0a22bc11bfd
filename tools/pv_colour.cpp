// How attribute bytes look and read: the 16-colour text-mode palette, the
// attribute specs (their 4 letters), sample swatches, and the contrast of foreground and
// background.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "customize/attr.h"
#include "tools/panel_view.h"

namespace {

// ---- Screen colours: the 16-colour text-mode palette ----
struct Rgb {
  int r, g, b;
};
constexpr Rgb kPalette[16] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0xAA}, {0x00, 0xAA, 0x00}, {0x00, 0xAA, 0xAA},
    {0xAA, 0x00, 0x00}, {0xAA, 0x00, 0xAA}, {0xAA, 0x55, 0x00}, {0xAA, 0xAA, 0xAA},
    {0x55, 0x55, 0x55}, {0x55, 0x55, 0xFF}, {0x55, 0xFF, 0x55}, {0x55, 0xFF, 0xFF},
    {0xFF, 0x55, 0x55}, {0xFF, 0x55, 0xFF}, {0xFF, 0xFF, 0x55}, {0xFF, 0xFF, 0xFF},
};
constexpr const char* kColourNames[16] = {
    "black",     "blue",       "green",       "cyan",       "red",       "magenta",       "brown",  "light grey",
    "dark grey", "light blue", "light green", "light cyan", "light red", "light magenta", "yellow", "white",
};
constexpr std::uint8_t kForeBits = 0x0F;  // colour and intensity
constexpr std::uint8_t kBackBits = 0x07;
constexpr int kBackShift = 4;
constexpr std::uint8_t kBlinkBit = 0x80;
constexpr const char* kSwatchText = " Text ";
constexpr const char* kUnsetSwatch = "  --  ";
constexpr int kIntensityBit = 0x08;
// The ANSI colour number of each text-mode colour 0-7: ANSI counts
// black, red, green, yellow, blue, magenta, cyan, white; the text mode black,
// blue, green, cyan, red, magenta, brown, grey.
constexpr int kAnsiOf[8] = {0, 4, 2, 6, 1, 5, 3, 7};
constexpr int kAnsiFore = 30;
constexpr int kAnsiBrightFore = 90;
constexpr int kAnsiBack = 40;

}  // namespace

// ---- Colour ----

std::int16_t pv_colour_word(const char* word, int* when) {
  if (word == nullptr) return 1;
  if (std::strcmp(word, "auto") == 0) {
    *when = kColourAuto;
  } else if (std::strcmp(word, "never") == 0) {
    *when = kColourNever;
  } else if (std::strcmp(word, "always") == 0) {
    *when = kColourAlways;
  } else {
    return 1;
  }
  return 0;
}

bool pv_colour_on(int when, bool stdout_is_terminal, const char* no_color) {
  if (when == kColourAlways) return true;
  if (when == kColourNever) return false;
  if (no_color != nullptr && no_color[0] != '\0') return false;
  return stdout_is_terminal;
}

bool pv_colour_terminal(bool stdout_is_terminal, const char* term) {
  return stdout_is_terminal && term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

int pv_colour_depth(bool on, const char* colorterm) {
  if (!on) return kDepthNone;
  if (colorterm != nullptr && (std::strcmp(colorterm, "truecolor") == 0 || std::strcmp(colorterm, "24bit") == 0)) {
    return kDepth24;
  }
  return kDepth16;
}

std::string pv_spec(std::uint8_t attr) {
  char att[kSpecLength];
  attr_to_spec(&attr, att);
  return std::string(att, kSpecLength);
}

int pv_fore(std::uint8_t attr) { return attr & kForeBits; }
int pv_back(std::uint8_t attr) { return (attr >> kBackShift) & kBackBits; }

// Black on black is stored as 0x80: it shows as black on black, without blink.
bool pv_blinks(std::uint8_t attr) { return (attr & kBlinkBit) != 0 && attr != kAttrBlackOnBlack; }

std::string pv_looks(std::uint8_t attr) {
  if (attr == kAttrUnset) return "not set";
  std::string s = std::string(kColourNames[pv_fore(attr)]) + " on " + kColourNames[pv_back(attr)];
  if (pv_blinks(attr)) s += ", blinking";
  return s;
}

std::string pv_rgb(int colour) {
  const Rgb& c = kPalette[colour & kForeBits];
  char s[8];
  std::snprintf(s, sizeof s, "#%02x%02x%02x", c.r, c.g, c.b);
  return s;
}

std::string pv_sgr(std::uint8_t attr, int depth) {
  if (depth == kDepthNone || attr == kAttrUnset) return "";
  const char* blink = pv_blinks(attr) ? "5;" : "";
  char sgr[64];
  if (depth == kDepth16) {
    const int fore = pv_fore(attr);
    const int base = (fore & kIntensityBit) != 0 ? kAnsiBrightFore : kAnsiFore;
    std::snprintf(sgr, sizeof sgr, "\x1b[0;%s%d;%dm", blink, base + kAnsiOf[fore & kBackBits],
                  kAnsiBack + kAnsiOf[pv_back(attr)]);
  } else {
    const Rgb& fg = kPalette[pv_fore(attr)];
    const Rgb& bg = kPalette[pv_back(attr)];
    std::snprintf(sgr, sizeof sgr, "\x1b[0;%s38;2;%d;%d;%d;48;2;%d;%d;%dm", blink, fg.r, fg.g, fg.b, bg.r, bg.g, bg.b);
  }
  return sgr;
}

std::string pv_swatch(std::uint8_t attr, int depth) {
  if (depth == kDepthNone) return std::string(kSwatchWidth, ' ');
  if (attr == kAttrUnset) return kUnsetSwatch;
  return pv_sgr(attr, depth) + kSwatchText + kSgrReset;
}

// ---- Contrast ----

namespace {

// WCAG 2 relative luminance: channel weights and the sRGB linearisation.
constexpr double kChannelMax = 255.0;
constexpr double kWeightRed = 0.2126;
constexpr double kWeightGreen = 0.7152;
constexpr double kWeightBlue = 0.0722;
constexpr double kLinearBelow = 0.03928;
constexpr double kLinearSlope = 12.92;
constexpr double kGammaOffset = 0.055;
constexpr double kGammaScale = 1.055;
constexpr double kGamma = 2.4;
constexpr double kFlare = 0.05;  // added to both luminances
constexpr double kTenths = 10.0;
// Slack for the last bit of a quotient that is a whole number of tenths
// (1.05 / 0.05 is 21 however the division rounds).
constexpr double kTenthSlack = 1e-9;

double linear(int v) {
  const double c = v / kChannelMax;
  return c <= kLinearBelow ? c / kLinearSlope : std::pow((c + kGammaOffset) / kGammaScale, kGamma);
}

double luminance(const Rgb& c) {
  return kWeightRed * linear(c.r) + kWeightGreen * linear(c.g) + kWeightBlue * linear(c.b);
}

// The WCAG 2 levels: AAA and AA for text, AA for large text.
constexpr double kLevelAAA = 7.0;
constexpr double kLevelAA = 4.5;

}  // namespace

double pv_contrast(std::uint8_t attr) {
  const double a = luminance(kPalette[pv_fore(attr)]);
  const double b = luminance(kPalette[pv_back(attr)]);
  return (std::max(a, b) + kFlare) / (std::min(a, b) + kFlare);
}

int pv_legibility(std::uint8_t attr) {
  // Foreground colours 8-15 are the bright half: none of them is a background colour.
  if (pv_fore(attr) == pv_back(attr)) return kPvInvisible;
  return pv_contrast(attr) < kPvHardToRead ? kPvHard : kPvReadable;
}

std::string pv_ratio_text(double ratio) {
  const auto tenths = static_cast<long>(std::floor(ratio * kTenths + kTenthSlack));
  std::string s = std::to_string(tenths / 10);
  if (tenths % 10 != 0) s += "." + std::to_string(tenths % 10);
  return s + ":1";
}

std::string pv_level(std::uint8_t attr) {
  if (pv_legibility(attr) == kPvInvisible) return "invisible";
  const double r = pv_contrast(attr);
  if (r >= kLevelAAA) return "AAA";
  if (r >= kLevelAA) return "AA";
  if (r >= kPvHardToRead) return "AA large";
  return "fail";
}

std::string pv_contrast_text(std::uint8_t attr) { return pv_ratio_text(pv_contrast(attr)) + " " + pv_level(attr); }

std::string pv_legibility_word(std::uint8_t attr) {
  switch (pv_legibility(attr)) {
    case kPvInvisible: return "invisible";
    case kPvHard: return "hard";
    default: return "ok";
  }
}
