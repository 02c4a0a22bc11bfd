// The text of what vxpanel check, list, palette and preview print: aligned
// or tab-separated tables, counted words, and the notes on what the walk
// leaves out.
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "common/ut_text.h"
#include "customize/attr.h"
#include "tools/pv_file.h"

namespace {

// Characters a terminal shows: escape sequences ("ESC [ ... letter") take no room.
std::size_t visible_width(const std::string& s) {
  // Counts code points outside colour sequences, so a swatch like ESC [0;97;44m W ESC [0m measures
  // 1 and coloured cells line up with plain ones in table().
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // Digits and semicolons sort below '@', so the scan halts on the final letter, and the outer
      // loop's ++i then steps past it. A sequence that is cut short runs to the end of the string
      // and adds nothing.
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      continue;
    }
    // UTF-8 continuation bytes take no room of their own.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++w;
  }
  return w;
}

}  // namespace

namespace pv {

// table() adds its tabs and newlines around the escaped cells, so the separators themselves stay
// as they are.
std::string tsv_cell(const std::string& cell) { return ut_line_text(cell, true); }

std::string hex2(std::uint8_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // High nibble first, with the leading zero kept: 0x9c gives "9c" and 7 gives "07".
  return {kDigits[v >> 4], kDigits[v & 0x0F]};
}

std::string value_text(std::uint8_t v) { return "0x" + hex2(v); }

// Columns past the end of `right` are left-aligned, so an empty list aligns everything left.
// `right` and `indent` have no effect on the tab-separated form. Rows may differ in length.
std::string table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right, int format,
                  const std::string& indent) {
  std::string out;
  if (format == kFormatTsv) {
    for (const auto& row : rows) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        if (i > 0) out += '\t';
        out += tsv_cell(row[i]);
      }
      out += '\n';
    }
    return out;
  }
  // All widths must be known before the first row is laid out. The list grows to the longest row,
  // so width[i] exists for each cell below and the subtraction that gives `pad` cannot wrap.
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], visible_width(row[i]));
  }
  for (const auto& row : rows) {
    std::string line = indent;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::size_t pad = width[i] - visible_width(row[i]);
      const bool r = i < right.size() && right[i];
      if (i > 0) line += "  ";
      if (r) line += std::string(pad, ' ');
      line += row[i];
      // The last cell of a row gets no padding after it; blanks left by empty cells at the end are
      // stripped next.
      if (!r && i + 1 < row.size()) line += std::string(pad, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + '\n';
  }
  return out;
}

std::string plural(std::int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Three items give "1, 2 and 3", two give "1 and 2", and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s += i + 1 == items.size() ? " and " : ", ";
    s += items[i];
  }
  return s;
}

std::string kind_text(std::uint8_t k) {
  if (k == 0) return "-";
  // A space is written as \x20, since it could not be seen in the notes.
  if (k > ' ' && k < 0x7F) return std::string(1, static_cast<char>(k));
  return "\\x" + hex2(k);
}

std::string walk_notes(const pv_file& f, bool with_groups) {
  std::string s;
  if (!f.has_start) {
    s += "note: there is no start record (key \"ii\" and four zero bytes): vxcustom finds no panel in this file\n";
  }
  std::vector<std::string> skipped;
  for (const pv_panel& p : f.panels) {
    // A panel where the walk stops gets this note alone and is kept out of the `skipped` list,
    // even when it is not recoloured.
    if (!p.walk_stops.empty()) {
      s += "note: vxcustom stops at panel " + pv_name_text(p.name) + " (\"" + p.walk_stops +
           "\"): one of its records is stored in a form the command cannot read\n";
    } else if (!p.recoloured) {
      skipped.push_back(pv_name_text(p.name) + " (kind " + kind_text(p.kind) + ")");
    }
    if (p.recoloured && !p.scroll_flag && p.scroll_records > 0) {
      s += "note: " + pv_name_text(p.name) + ": control byte 9 is not 0xff, so vxcustom does not read its " +
           plural(p.scroll_records, "scrollbar record", "scrollbar records") + "\n";
    }
    if (with_groups && !p.groups_beyond.empty()) {
      std::vector<std::string> g;
      for (const int n : p.groups_beyond) g.push_back(std::to_string(n));
      // Groups are counted from first_group(), so adding the number reached gives the first one
      // that was not.
      s += "note: " + pv_name_text(p.name) + ": group " + (g.size() == 1 ? "record " : "records ") + joined(g) +
           (g.size() == 1 ? " comes" : " come") + " after group " + std::to_string(first_group() + p.groups) +
           ", which is missing or not a table record of width 54; vxcustom does not reach them\n";
    }
  }
  if (!skipped.empty()) s += "note: vxcustom leaves " + joined(skipped) + " alone: it recolours kinds p and s\n";
  return s;
}

// Row 0 must be the header row: it gets the column name, the others the path.
std::vector<std::vector<std::string>> with_file_column(const pv_file& f, std::vector<std::vector<std::string>> rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].insert(rows[i].begin(), i == 0 ? "file" : f.path);
  return rows;
}

std::string tsv_spec(std::uint8_t v) { return v == kAttrUnset ? "-" : pv_spec(v); }

std::string ratio_number(std::uint8_t attr) {
  std::string r = pv_ratio_text(pv_contrast(attr));
  // Cuts the ":1" off a ratio such as 13.2:1, leaving text that json_rows can read as a number.
  return r.substr(0, r.size() - 2);
}

// Row 0 supplies the keys, and cells beyond its length are dropped. `kinds` has one letter per
// column: i whole, x hexadecimal, n fractional, and text for other letters or none.
nlohmann::ordered_json json_rows(const std::vector<std::vector<std::string>>& rows, const std::string& kinds) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (std::size_t r = 1; r < rows.size(); ++r) {
    nlohmann::ordered_json row = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < rows[r].size() && i < rows[0].size(); ++i) {
      const std::string& cell = rows[r][i];
      const char kind = i < kinds.size() ? kinds[i] : 's';
      const char* first = cell.data();
      const char* last = cell.data() + cell.size();
      int base = 10;
      // from_chars does not accept a 0x prefix, so it is skipped here: "0x1f" is stored as 31.
      // Without the prefix the cell is read as decimal.
      if (kind == 'x' && cell.rfind("0x", 0) == 0) {
        first += 2;
        base = 16;
      }
      std::int64_t whole = 0;
      double number = 0;
      // The number must take up the whole cell: "12 bytes" or "-" stays a string.
      if ((kind == 'i' || kind == 'x') && !cell.empty() && std::from_chars(first, last, whole, base).ptr == last) {
        row[rows[0][i]] = whole;
      } else if (kind == 'n' && !cell.empty() && std::from_chars(first, last, number).ptr == last) {
        row[rows[0][i]] = number;
      } else {
        row[rows[0][i]] = cell;
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

nlohmann::ordered_json json_file(const std::string& path, const char* status) {
  // An ordered object keeps insertion order, so "file" is written before "status".
  nlohmann::ordered_json f = nlohmann::ordered_json::object();
  f["file"] = path;
  f["status"] = status;
  return f;
}

}  // namespace pv

std::string pv_json_document(const nlohmann::ordered_json& files) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["files"] = files;
  // File names are bytes, not always UTF-8: a byte that is not is replaced
  // (U+FFFD) rather than refused, so that the document is always written.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}
