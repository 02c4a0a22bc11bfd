// vxpanel palette: every attribute value at the positions the walk visits,
// with its uses, contrast and looks.
#include <nlohmann/json.hpp>

#include "customize/attr.h"
#include "tools/pv_file.h"

using namespace pv;

// build_panels writes the panels of the file it is given, so it runs on a copy and the caller's
// const view stays as it was. The map is ordered by value, which gives the rows their ascending
// order.
std::map<std::uint8_t, pv_uses> pv_palette(const pv_file& f) {
  std::map<std::uint8_t, pv_uses> uses;
  pv_file copy = f;
  build_panels(&copy, &uses);
  return uses;
}

namespace {

// The header and one row per value: for people with the attribute spec quoted, an
// optional swatch and the contrast in words; for scripts (TSV and JSON) the
// contrast as a number with its legibility and level.
std::vector<std::vector<std::string>> palette_rows(const std::map<std::uint8_t, pv_uses>& uses, bool tsv, bool swatch,
                                                   int depth) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> head{"value", "att"};
  if (swatch) head.emplace_back("swatch");
  for (const char* h : {"attr", "control", "scroll", "fields", "total", "contrast"}) head.emplace_back(h);
  if (tsv) {
    head.emplace_back("legibility");
    head.emplace_back("level");
  }
  // The header cells are added under the same swatch and tsv conditions, in the same order, as the
  // row cells below; a change to one must be made to the other or the columns shift.
  head.emplace_back(tsv ? "looks-like" : "looks like");
  rows.push_back(head);
  for (const auto& [v, u] : uses) {
    std::vector<std::string> row{value_text(v), tsv ? tsv_spec(v) : "\"" + pv_spec(v) + "\""};
    if (swatch) row.push_back(pv_swatch(v, depth));
    for (const std::int32_t n : {u.attr, u.control, u.scroll, u.fields, u.total()}) row.push_back(std::to_string(n));
    if (tsv) {
      row.push_back(ratio_number(v));
      row.push_back(pv_legibility_word(v));
      row.push_back(pv_level(v));
    } else {
      row.push_back(pv_contrast_text(v));
    }
    // An unset value gets a fixed text instead of its looks, because the rules match it as bnnb.
    row.push_back(v == kAttrUnset ? "not set (rules see it as bnnb)" : pv_looks(v));
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

std::string pv_palette_text(const pv_file& f, int format, int depth) {
  const std::map<std::uint8_t, pv_uses> uses = pv_palette(f);
  const bool tsv = format == kFormatTsv;
  const bool swatch = depth != kDepthNone && !tsv;
  const std::vector<std::vector<std::string>> rows = palette_rows(uses, tsv, swatch, depth);
  // TSV returns before the heading and notes are built, so scripts get nothing but rows.
  if (tsv) return table(with_file_column(f, rows), {}, format);
  std::int32_t total = 0;
  for (const auto& [v, u] : uses) total += u.total();
  std::int32_t recoloured = 0;
  // A panel at which the walk stops is not counted, even when it is marked as recoloured.
  for (const pv_panel& p : f.panels) recoloured += p.recoloured && p.walk_stops.empty() ? 1 : 0;
  std::string out = tsv_cell(f.path) + ": " + plural(static_cast<std::int64_t>(uses.size()), "attribute value", "attribute values") +
                    " in " + plural(total, "byte", "bytes") + " that vxcustom recolours, in " +
                    plural(recoloured, "panel", "panels") + "\n";
  // One flag per column from the left: value, att and the optional swatch are text, then the five
  // counts are numbers. The contrast and looks columns after them get no flag.
  std::vector<bool> right{false, false};
  if (swatch) right.push_back(false);
  for (int i = 0; i < 5; ++i) right.push_back(true);
  out += table(rows, right, format);
  out += walk_notes(f, false);
  return out;
}

// The rows are asked for in script form without a swatch, which fixes them at eleven columns, one
// per letter of the kinds string.
void pv_palette_json(const pv_file& f, nlohmann::ordered_json* out) {
  *out = json_file(f.path, "ok");
  (*out)["values"] = json_rows(palette_rows(pv_palette(f), true, false, kDepthNone), "xsiiiiinsss");
}
