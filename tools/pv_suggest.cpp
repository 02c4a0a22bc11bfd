// vxpanel suggest: rules that bring every attribute a file uses up to a
// contrast ratio, each to the nearest attribute spec that reaches it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "common/ut_text.h"
#include "customize/attr.h"
#include "tools/pv_file.h"

using namespace pv;

namespace {

constexpr int kPositions = 4;
constexpr int kForePos = 0;
constexpr int kBackPos = 3;

// How far a candidate is, smaller nearer: positions changed, background
// changed, foreground colour changed, and the contrast (higher first).
using Distance = std::tuple<int, int, int, double>;

// A file name as one word of a shell command that can be pasted: as it is
// when it holds nothing the shell reads, else in single quotes; with a
// control character, which must not reach the terminal, in $'...', which
// reads the escapes of a line of text (\t \n \r \xHH \\) as they are.
std::string shell_word(const std::string& path) {
  auto plain = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
           std::string_view("_./-+,:@%").find(ch) != std::string_view::npos;
  };
  if (!path.empty() && std::all_of(path.begin(), path.end(), plain)) return path;
  const bool has_control = ut_line_text(path) != path;
  std::string s = has_control ? "$'" : "'";
  for (const char ch : has_control ? ut_line_text(path, true) : path) {
    if (ch != '\'') {
      s.push_back(ch);
    } else {
      s += has_control ? "\\'" : "'\\''";
    }
  }
  return s + "'";
}

Distance distance(const std::string& from, const std::string& to, std::uint8_t t) {
  int changed = 0;
  for (int i = 0; i < kPositions; ++i) changed += from[static_cast<std::size_t>(i)] != to[static_cast<std::size_t>(i)] ? 1 : 0;
  return {changed, from[kBackPos] != to[kBackPos] ? 1 : 0, from[kForePos] != to[kForePos] ? 1 : 0, -pv_contrast(t)};
}

// The nearest value that reaches `ratio`, as an attribute spec; false when there is none.
bool nearest(std::uint8_t from, double ratio, std::uint8_t* to) {
  const std::string f = pv_spec(from);
  bool found = false;
  Distance best{};
  for (int t = 1; t < kByteValues; ++t) {
    const auto v = static_cast<std::uint8_t>(t);
    const std::string s = pv_spec(v);
    std::uint8_t back = 0;
    spec_to_attr(&back, s.c_str());
    if (back != v) continue;                       // 0x80 reads as bnnb: no attribute spec of its own
    if (s[2] != f[2]) continue;                    // blink is kept
    if (pv_legibility(v) == kPvInvisible) continue;  // never a foreground on itself
    if (pv_contrast(v) < ratio) continue;
    const Distance d = distance(f, s, v);
    if (!found || d < best) {
      best = d;
      *to = v;
      found = true;
    }
  }
  return found;
}

}  // namespace

std::vector<pv_suggestion> pv_suggest(const pv_file& f, double ratio) {
  std::map<std::uint8_t, pv_suggestion> by;
  for (const auto& [v, u] : pv_palette(f)) {
    // 0 is matched as bnnb, and stored as it (0x80) when its record is rewritten.
    const std::uint8_t as = v == kAttrUnset ? kAttrBlackOnBlack : v;
    if (pv_legibility(as) != kPvInvisible && pv_contrast(as) >= ratio) continue;
    pv_suggestion& s = by[as];
    s.from = as;
    s.bytes += u.total();
    if (v == kAttrUnset) s.unset += u.total();
  }
  std::vector<pv_suggestion> out;
  for (auto& [v, s] : by) {
    s.found = nearest(v, ratio, &s.to);
    if (!s.found) {
      s.why = "no foreground and background of the 16-colour palette reach " + pv_ratio_text(ratio) +
              " (the most is 21:1, white on black)";
    }
    out.push_back(s);
  }
  return out;
}

std::string pv_suggest_text(const pv_file& f, double ratio, const std::vector<pv_suggestion>& s, int form, int depth) {
  std::string words;
  for (const pv_suggestion& x : s) {
    if (x.found) words += (words.empty() ? "" : " ") + pv_spec(x.from) + " " + pv_spec(x.to);
  }
  if (form == kSuggestRules) return words + "\n";
  const std::string target = pv_ratio_text(ratio);
  std::string out;
  int found = 0;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> cannot;
  for (const pv_suggestion& x : s) {
    if (!x.found) {
      cannot.push_back("  " + value_text(x.from) + " \"" + pv_spec(x.from) + "\" (" + pv_looks(x.from) + ", " +
                       plural(x.bytes, "byte", "bytes") + "): " + x.why + "\n");
      continue;
    }
    ++found;
    std::vector<std::string> row{"'" + pv_spec(x.from) + "'", "'" + pv_spec(x.to) + "'"};
    if (depth != kDepthNone) row.push_back(pv_swatch(x.from, depth));
    row.insert(row.end(), {value_text(x.from), pv_contrast_text(x.from), "->"});
    if (depth != kDepthNone) row.push_back(pv_swatch(x.to, depth));
    row.insert(row.end(), {value_text(x.to), pv_contrast_text(x.to), pv_looks(x.to)});
    std::string b = plural(x.bytes, "byte", "bytes");
    if (x.unset > 0) b += ", " + std::to_string(x.unset) + " of them not set";
    row.push_back(b);
    rows.push_back(row);
  }
  if (s.empty()) {
    return tsv_cell(f.path) + ": every attribute vxcustom recolours reaches " + target + " already: no rules needed\n";
  }
  out = tsv_cell(f.path) + ": " + plural(static_cast<std::int64_t>(s.size()), "attribute value", "attribute values") +
        " below " + target + (found == 0 ? "" : "; rules to the nearest attribute spec that reaches it") + ":\n";
  out += table(rows, {}, kFormatTable, "  ");
  if (!cannot.empty()) {
    out += "\ncannot be made readable:\n";
    for (const std::string& c : cannot) out += c;
  }
  if (found > 0) {
    std::string quoted;
    for (const std::vector<std::string>& r : rows) quoted += " " + r[0] + " " + r[1];
    out += "\napply them with:\n  vxcustom " + shell_word(f.path) + quoted + "\n";
    for (const pv_suggestion& x : s) {
      if (x.found && x.unset > 0) {
        out += "note: the rule for \"bnnb\" also sets the " + plural(x.unset, "cell", "cells") +
               (x.unset == 1 ? " that is" : " that are") + " not set, as vxcustom matches them as bnnb\n";
      }
    }
  }
  return out;
}
