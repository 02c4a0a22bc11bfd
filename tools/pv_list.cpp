// vxpanel list: the table of panels, as the walk finds them.
#include <nlohmann/json.hpp>

#include "tools/pv_file.h"

using namespace pv;

namespace {

// The header and one row per panel; TSV and JSON leave the "(unread)" of
// scrollbar records out.
std::vector<std::vector<std::string>> list_rows(const pv_file& f, bool for_people) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"panel", "kind", "recolour", "attr-records", "attr-bytes", "scrollbars", "groups", "55-110",
                  "stored"});
  // Inclusive count: with groups 55 to 110, as the column name says, this is 110 - 55 + 1 = 56.
  const int all_groups = last_group() - first_group() + 1;
  for (const pv_panel& p : f.panels) {
    std::string scroll = std::to_string(p.scroll_records);
    // Only the table for people gets the suffix; in JSON a cell with it would no longer read as a
    // whole number and would stay text.
    if (p.scroll_records > 0 && !p.scroll_flag && for_people) scroll += " (unread)";
    std::string run = "-";
    if (p.groups == all_groups) {
      run = "complete";
    } else if (p.groups > 0) {
      // p.groups counts from the first group, so 3 gives "gap at 58"; with 0 the cell stays "-".
      run = "gap at " + std::to_string(first_group() + p.groups);
    }
    // A stop in the walk outranks the recoloured flag, so such a panel shows "stops" even if the
    // flag is set.
    rows.push_back({pv_name_text(p.name), kind_text(p.kind),
                    !p.walk_stops.empty() ? "stops" : (p.recoloured ? "yes" : "no"), std::to_string(p.attr_records),
                    std::to_string(p.attr_bytes), scroll, std::to_string(p.groups), run, std::to_string(p.stored)});
  }
  return rows;
}

}  // namespace

std::string pv_list_text(const pv_file& f, int format) {
  if (format == kFormatTsv) return table(with_file_column(f, list_rows(f, false)), {}, format);
  std::string out = table(list_rows(f, true), {false, false, false, true, true, true, true, false, true}, format);
  out += walk_notes(f, true);
  return out;
}

// The kinds string has one letter per column of list_rows, in order, so a column added there needs
// a letter here.
void pv_list_json(const pv_file& f, nlohmann::ordered_json* out) {
  *out = json_file(f.path, "ok");
  (*out)["panels"] = json_rows(list_rows(f, false), "sssiiiisi");
}
