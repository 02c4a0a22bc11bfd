// vxpanel show: a picture of each panel, for a terminal or as one HTML
// page, before and after given rules. The pictures are drawn from records
// only: the file's own, and for the after-picture those of the private copy
// that vxcustom itself recoloured (pv_run_preview).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/ut_text.h"
#include "customize/attr.h"
#include "customize/panel_layout.h"
#include "tools/pv_file.h"

using namespace pv;

namespace {

using namespace panel;

using Index = std::map<pt_key, const pt_record*>;

// Cell glyphs: the letter of the foreground colour (capital when bright), a
// dot for a byte that is not set.
constexpr char kColourLetters[] = "bugcrmow";
constexpr char kUnsetGlyph = '.';
constexpr std::uint8_t kIntensity = 0x08;
// An unset cell is drawn as a dark grey dot on black: nothing the
// attribute bytes can give looks like it, black on black least of all.
constexpr std::uint8_t kUnsetLooks = 0x08;
constexpr int kSideGap = 4;  // blanks between the before and after grids
// The heading over two grids side by side: "after" over the after grid, at
// least one blank from "before", so grids narrower than that are stacked.
constexpr std::string_view kBeforeHeading = "before";
constexpr int kNarrowestBeside = static_cast<int>(kBeforeHeading.size()) + 1 - kSideGap;

char glyph(std::uint8_t v) {
  if (v == kAttrUnset) return kUnsetGlyph;
  const char c = kColourLetters[v & 0x07];
  return (v & kIntensity) != 0 ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string cell_sgr(std::uint8_t v, int depth) { return pv_sgr(v == kAttrUnset ? kUnsetLooks : v, depth); }

// One attribute record of a panel, and its cells in one state.
struct Grid {
  std::string key;                 // "CUSTaa"
  std::vector<std::uint8_t> cells;
};

// A panel in one state, before or after the rules.
struct Side {
  std::vector<Grid> grids;
  std::vector<std::pair<std::string, int>> places;  // label and value; -1 when the byte is not there
  std::map<std::uint8_t, std::int32_t> cells;       // every value drawn, and in how many cells and places
};

struct Picture {
  const pv_panel* panel = nullptr;
  Side before;
  Side after;
};

std::string key_text(const pt_key& k) {
  std::string s = pv_name_text({k[0], k[1], k[2], k[3]});
  for (int i = kNameSize; i < kNameSize + 2; ++i) {
    const std::uint8_t b = k[static_cast<std::size_t>(i)];
    s += b > ' ' && b < 0x7F && b != '\\' ? std::string(1, static_cast<char>(b)) : "\\x" + hex2(b);
  }
  return s;
}

Side side_of(const Index& ix, const pv_panel& p, const std::vector<place>& places) {
  Side s;
  for (int i = 0; i < p.attr_records; ++i) {
    const pt_key k = attr_key(p.name.data(), static_cast<std::uint8_t>(kFirstAttrLetter + i));
    Grid g;
    g.key = key_text(k);
    const auto it = ix.find(k);
    if (it != ix.end()) g.cells = it->second->bytes;
    for (const std::uint8_t v : g.cells) ++s.cells[v];
    s.grids.push_back(std::move(g));
  }
  for (const place& pl : places) {
    int v = -1;
    const auto it = ix.find(pl.key);
    if (it != ix.end()) {
      const pt_record& r = *it->second;
      if (pl.entry < 0 && pl.offset < r.bytes.size()) {
        v = r.bytes[pl.offset];
      } else if (pl.entry >= 0 && static_cast<std::size_t>(pl.entry) < r.entries.size() &&
                 pl.offset < r.entries[static_cast<std::size_t>(pl.entry)].data.size()) {
        v = r.entries[static_cast<std::size_t>(pl.entry)].data[pl.offset];
      }
      if (v >= 0 && pl.nibble) v &= kNibbleMask;
    }
    if (v >= 0) ++s.cells[static_cast<std::uint8_t>(v)];
    s.places.emplace_back(pl.label, v);
  }
  return s;
}

// "2000 cells, 25 rows of 80"; "288 cells, 3 rows of 80 and one of 48".
std::string shape_text(std::size_t cells, int width) {
  const auto w = static_cast<std::size_t>(width);
  const std::size_t full = cells / w;
  const std::size_t rest = cells % w;
  std::string s = plural(static_cast<std::int64_t>(cells), "cell", "cells");
  if (cells == 0) return s;
  if (full == 0) return s + ", 1 row of " + std::to_string(rest);
  s += ", " + plural(static_cast<std::int64_t>(full), "row", "rows") + " of " + std::to_string(width);
  if (rest != 0) s += " and one of " + std::to_string(rest);
  return s;
}

std::string kind_line(const pv_panel& p) {
  std::string s = pv_name_text(p.name) + " (kind " + kind_text(p.kind) + ")";
  if (!p.recoloured) s += ": vxcustom leaves it alone, it recolours kinds p and s";
  return s;
}

// ---- For a terminal ----

// The rows of a grid, each `width` cells (the last maybe short), each
// padded with blanks to `pad` columns when pad > 0.
std::vector<std::string> grid_rows(const Grid& g, int width, int depth, int pad) {
  std::vector<std::string> rows;
  const auto w = static_cast<std::size_t>(width);
  for (std::size_t at = 0; at < g.cells.size(); at += w) {
    const std::size_t end = std::min(g.cells.size(), at + w);
    std::string row;
    int drawn = -1;
    for (std::size_t i = at; i < end; ++i) {
      const std::uint8_t v = g.cells[i];
      if (depth != kDepthNone && drawn != v) {
        row += cell_sgr(v, depth);
        drawn = v;
      }
      row += glyph(v);
    }
    if (depth != kDepthNone) row += kSgrReset;
    if (pad > 0) row += std::string(static_cast<std::size_t>(pad) - (end - at), ' ');
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string cell_text(std::uint8_t v, int depth) {
  if (depth == kDepthNone) return std::string(1, glyph(v));
  return cell_sgr(v, depth) + glyph(v) + kSgrReset;
}

std::string value_cells(int v, int depth) {
  if (v < 0) return "(missing)";
  const auto b = static_cast<std::uint8_t>(v);
  std::string s = cell_text(b, depth) + " " + value_text(b) + " \"" + pv_spec(b) + "\"";
  return s;
}

std::string text_picture(const Picture& pic, bool rules, const pv_show_options& o) {
  std::string out = kind_line(*pic.panel) + "\n";
  const bool beside = rules && o.width >= kNarrowestBeside && o.columns >= 2 * o.width + kSideGap;
  for (std::size_t gi = 0; gi < pic.before.grids.size(); ++gi) {
    const Grid& b = pic.before.grids[gi];
    out += "\n" + b.key + ", " + shape_text(b.cells.size(), o.width) + "\n";
    if (!rules) {
      for (const std::string& r : grid_rows(b, o.width, o.depth, 0)) out += r + "\n";
      continue;
    }
    const Grid& a = pic.after.grids[gi];
    if (beside) {
      const std::vector<std::string> left = grid_rows(b, o.width, o.depth, o.width);
      const std::vector<std::string> right = grid_rows(a, o.width, o.depth, 0);
      const std::string head = std::string(kBeforeHeading) +
                               std::string(static_cast<std::size_t>(o.width + kSideGap) - kBeforeHeading.size(), ' ') +
                               "after";
      out += head + "\n";
      for (std::size_t i = 0; i < std::max(left.size(), right.size()); ++i) {
        out += (i < left.size() ? left[i] : std::string(static_cast<std::size_t>(o.width), ' ')) +
               std::string(kSideGap, ' ') + (i < right.size() ? right[i] : "");
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += "\n";
      }
    } else {
      out += "before:\n";
      for (const std::string& r : grid_rows(b, o.width, o.depth, 0)) out += r + "\n";
      out += "after:\n";
      for (const std::string& r : grid_rows(a, o.width, o.depth, 0)) out += r + "\n";
    }
  }
  if (!pic.before.places.empty()) {
    out += "\nother attribute bytes:\n";
    std::vector<std::vector<std::string>> rows;
    for (std::size_t i = 0; i < pic.before.places.size(); ++i) {
      const auto& [label, v] = pic.before.places[i];
      std::vector<std::string> row{label, value_cells(v, o.depth)};
      if (rules) {
        const int w = pic.after.places[i].second;
        if (w != v) row.insert(row.end(), {"->", value_cells(w, o.depth)});
      }
      rows.push_back(row);
    }
    out += table(rows, {}, kFormatTable, "  ");
  }
  // The attributes drawn, with their cells before and after.
  std::map<std::uint8_t, std::pair<std::int32_t, std::int32_t>> used;
  for (const auto& [v, n] : pic.before.cells) used[v].first = n;
  if (rules) {
    for (const auto& [v, n] : pic.after.cells) used[v].second = n;
  }
  if (!used.empty()) {
    out += "\nattributes:\n";
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> head{"cell", "value", "att"};
    if (rules) {
      head.insert(head.end(), {"before", "after"});
    } else {
      head.emplace_back("cells");
    }
    head.insert(head.end(), {"contrast", "looks like"});
    rows.push_back(head);
    for (const auto& [v, n] : used) {
      std::vector<std::string> row{cell_text(v, o.depth), value_text(v), "\"" + pv_spec(v) + "\"",
                                   std::to_string(n.first)};
      if (rules) row.push_back(std::to_string(n.second));
      row.insert(row.end(), {pv_contrast_text(v), pv_looks(v)});
      rows.push_back(row);
    }
    std::vector<bool> right{false, false, false, true, rules};
    out += table(rows, right, kFormatTable, "  ");
  }
  return out;
}

// The key to the letters, for pictures without colour.
std::string letters_legend() {
  return "cells: the letter of the foreground colour: b black, u blue, g green, c cyan, r red, m magenta,\n"
         "o brown, w light grey; capitals the bright colours: B dark grey, U light blue, G light green,\n"
         "C light cyan, R light red, M light magenta, O yellow, W white; . not set\n";
}

// ---- HTML ----

// Text for HTML: the five characters markup gives a meaning to, as references.
std::string esc(const std::string& s) {
  std::string o;
  for (const char c : s) {
    switch (c) {
      case '&': o += "&amp;"; break;
      case '<': o += "&lt;"; break;
      case '>': o += "&gt;"; break;
      case '"': o += "&quot;"; break;
      case '\'': o += "&#39;"; break;
      default: o += c;
    }
  }
  return o;
}

// A file name on the page, which says it is UTF-8: control characters and
// backslashes escaped as on a line of text, and each byte that begins no
// well-formed UTF-8 sequence as \xHH, so that the page stays valid UTF-8.
std::string page_name(const std::string& path) {
  const std::string line = ut_line_text(path, true);
  std::string s;
  for (std::size_t i = 0; i < line.size();) {
    const auto b = static_cast<std::uint8_t>(line[i]);
    const std::size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n > 0 && i + n <= line.size();
    std::uint32_t cp = n == 1 ? b : n == 2 ? b & 0x1FU : n == 3 ? b & 0x0FU : b & 0x07U;
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto c = static_cast<std::uint8_t>(line[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = cp << 6 | (c & 0x3FU);
    }
    // No overlong form, no surrogate, nothing past U+10FFFF.
    ok = ok && (n == 1 || (n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) ||
                (n == 4 && cp >= 0x10000 && cp <= 0x10FFFF));
    if (ok) {
      s.append(line, i, n);
      i += n;
    } else {
      s += "\\x" + hex2(b);
      ++i;
    }
  }
  return s;
}

std::string css_class(std::uint8_t v) { return v == kAttrUnset ? "n" : "a" + hex2(v); }

// The page's style: the cells of a grid are 8 by 16 pixels, like the
// characters of a text-mode screen; the foreground shows as a bar in the
// middle of the cell, the background round it. Unset cells are hatched.
constexpr const char* kPageStyle =
    "body{margin:16px;background:#fff;color:#1a1a1a;font:14px/1.4 sans-serif}"
    "h1{font-size:20px;margin:0 0 8px}h2{font-size:17px;margin:24px 0 4px}h3{font-size:15px;margin:8px 0 4px}"
    ".alone{color:#7a4b00;margin:0 0 4px}"
    ".pair{display:grid;grid-template-columns:1fr 1fr;gap:16px}"
    ".cap{margin:8px 0 2px;font-family:monospace}"
    ".g{display:grid;grid-auto-rows:16px;width:max-content}"
    ".g i{display:block;width:8px;height:16px}"
    ".g i::after{content:\"\";display:block;margin:5px 1px;height:6px;background:currentColor}"
    ".g i.n{background:repeating-linear-gradient(45deg,#d8d8d8 0 2px,#f4f4f4 2px 4px)}"
    ".g i.n::after{display:none}"
    ".g i.k::after{animation:k 1s step-end infinite}@keyframes k{50%{visibility:hidden}}"
    ".s.k{animation:kt 1s step-end infinite}@keyframes kt{50%{color:transparent}}"
    "table{border-collapse:collapse;margin:6px 0}td,th{padding:1px 8px;text-align:left;font-size:13px}"
    "th{border-bottom:1px solid #bbb}td.r{text-align:right}"
    ".s{display:inline-block;padding:0 6px;font-family:monospace}"
    ".s.n{background:repeating-linear-gradient(45deg,#d8d8d8 0 2px,#f4f4f4 2px 4px);color:#1a1a1a}";

std::string value_style(std::uint8_t v) {
  if (v == kAttrUnset) return "";
  return "." + css_class(v) + "{background:" + pv_rgb(pv_back(v)) + ";color:" + pv_rgb(pv_fore(v)) + "}";
}

std::string cell_title(std::uint8_t v) {
  if (v == kAttrUnset) return "not set, 0x00";
  return pv_spec(v) + " " + value_text(v) + ", " + pv_contrast_text(v);
}

std::string cell_classes(std::uint8_t v) { return css_class(v) + (pv_blinks(v) ? " k" : ""); }

std::string swatch_html(int v) {
  if (v < 0) return "(missing)";
  const auto b = static_cast<std::uint8_t>(v);
  return "<span class=\"s " + cell_classes(b) + "\" title=\"" + esc(cell_title(b)) + "\">" +
         (b == kAttrUnset ? "&nbsp;--&nbsp;" : "Text") + "</span>";
}

std::string grid_html(const Grid& g, int width) {
  std::string s = "<p class=\"cap\">" + esc(g.key + ", " + shape_text(g.cells.size(), width)) + "</p>\n";
  s += "<div class=\"g\" style=\"grid-template-columns:repeat(" + std::to_string(width) + ",8px)\">";
  // Titles repeat along a run of one value; each is built once.
  std::map<std::uint8_t, std::string> cell;
  for (const std::uint8_t v : g.cells) {
    auto it = cell.find(v);
    if (it == cell.end()) {
      it = cell.emplace(v, "<i class=\"" + cell_classes(v) + "\" title=\"" + esc(cell_title(v)) + "\"></i>").first;
    }
    s += it->second;
  }
  return s + "</div>\n";
}

std::string side_html(const Side& s, const char* heading, int width) {
  std::string h = "<div class=\"side\">";
  if (heading != nullptr) h += std::string("<h3>") + heading + "</h3>\n";
  for (const Grid& g : s.grids) h += grid_html(g, width);
  if (!s.places.empty()) {
    h += "<table><tr><th>other attribute bytes</th><th></th><th>value</th><th>att</th><th>contrast</th></tr>\n";
    for (const auto& [label, v] : s.places) {
      h += "<tr><td>" + esc(label) + "</td><td>" + swatch_html(v) + "</td>";
      if (v < 0) {
        h += "<td></td><td></td><td></td></tr>\n";
        continue;
      }
      const auto b = static_cast<std::uint8_t>(v);
      h += "<td>" + value_text(b) + "</td><td><code>" + esc(pv_spec(b)) + "</code></td><td>" +
           pv_contrast_text(b) + "</td></tr>\n";
    }
    h += "</table>\n";
  }
  if (!s.cells.empty()) {
    h += "<table><tr><th>attribute</th><th>value</th><th>att</th><th>cells</th><th>contrast</th><th>level</th>"
         "<th>looks like</th></tr>\n";
    for (const auto& [v, n] : s.cells) {
      h += "<tr><td>" + swatch_html(v) + "</td><td>" + value_text(v) + "</td><td><code>" + esc(pv_spec(v)) +
           "</code></td><td class=\"r\">" + std::to_string(n) + "</td><td>" + pv_ratio_text(pv_contrast(v)) +
           "</td><td>" + pv_level(v) + "</td><td>" + esc(pv_looks(v)) + "</td></tr>\n";
    }
    h += "</table>\n";
  }
  return h + "</div>\n";
}

std::string html_page(const pv_file& f, const std::vector<Picture>& pics, int argc, const char* const* argv,
                      int width) {
  const bool rules = argc > 2;
  std::string styles = kPageStyle;
  std::map<std::uint8_t, bool> seen;
  for (const Picture& p : pics) {
    for (const Side* s : {&p.before, &p.after}) {
      for (const auto& [v, n] : s->cells) seen[v] = true;
    }
  }
  for (const auto& [v, b] : seen) styles += value_style(v);
  std::string h =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      // Nothing is fetched: the page is whole as it is, offline or attached to a ticket.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
      "<title>" + esc("vxpanel show " + page_name(f.path)) + "</title>\n<style>" + styles + "</style>\n</head>\n<body>\n";
  h += "<h1>" + esc(page_name(f.path)) + "</h1>\n";
  if (rules) {
    std::string r;
    for (int i = 2; i + 1 < argc; i += 2) {
      r += std::string(r.empty() ? "" : "; ") + argv[i] + " &rarr; " + argv[i + 1];
    }
    h += "<p>rules: <code>" + r + "</code>. Before them on the left, after them on the right, as vxcustom "
         "would write the file.</p>\n";
  }
  h += "<p>Each cell shows its foreground as a bar on its background; hatched cells are not set. A cell's "
       "title gives its attribute spec, value and contrast.</p>\n";
  for (const Picture& p : pics) {
    h += "<section>\n<h2>" + esc(pv_name_text(p.panel->name)) + " <small>kind " + esc(kind_text(p.panel->kind)) +
         "</small></h2>\n";
    if (!p.panel->recoloured) h += "<p class=\"alone\">left alone: vxcustom recolours kinds p and s</p>\n";
    if (rules) {
      h += "<div class=\"pair\">\n" + side_html(p.before, "before", width) + side_html(p.after, "after", width) +
           "</div>\n";
    } else {
      h += side_html(p.before, nullptr, width);
    }
    h += "</section>\n";
  }
  return h + "</body>\n</html>\n";
}

}  // namespace

std::int16_t pv_show(const pv_file& f, int argc, const char* const* argv, const pv_show_options& o, std::string* out,
                     std::string* error) {
  out->clear();
  for (const std::string& want : o.panels) {
    const bool found = std::any_of(f.panels.begin(), f.panels.end(),
                                   [&](const pv_panel& p) { return pv_name_text(p.name) == want; });
    if (!found) {
      std::vector<std::string> names;
      for (const pv_panel& p : f.panels) names.push_back(pv_name_text(p.name));
      *error = "no panel " + want + " in the file (its panels: " + (names.empty() ? "none" : joined(names)) + ")";
      return kPvNoPanel;
    }
  }
  const bool rules = argc > 2;
  pv_preview run;
  if (rules) {
    if (const std::int16_t rc = pv_run_preview(f, argc, argv, &run, error); rc != kPvOk) return rc;
  }
  pv_file walked = f;
  std::vector<std::vector<place>> places;
  build_panels(&walked, nullptr, &places);
  Index before;
  for (const pt_record& r : f.records) before[r.key] = &r;
  Index after;
  for (const pt_record& r : run.after) after[r.key] = &r;

  std::vector<Picture> pics;
  for (std::size_t i = 0; i < f.panels.size(); ++i) {
    const pv_panel& p = f.panels[i];
    if (!o.panels.empty() && std::find(o.panels.begin(), o.panels.end(), pv_name_text(p.name)) == o.panels.end()) {
      continue;
    }
    Picture pic;
    pic.panel = &p;
    pic.before = side_of(before, p, places[i]);
    if (rules) pic.after = side_of(after, p, places[i]);
    pics.push_back(std::move(pic));
  }

  if (o.format == kShowHtml) {
    *out = html_page(f, pics, argc, argv, o.width);
    return kPvOk;
  }
  if (rules) {
    *out = "rules:";
    for (int i = 2; i + 1 < argc; i += 2) *out += std::string(" ") + argv[i] + " -> " + argv[i + 1] + ";";
    out->back() = '\n';
    *out += "\n";
  }
  if (o.depth == kDepthNone) *out += letters_legend() + "\n";
  for (std::size_t i = 0; i < pics.size(); ++i) *out += (i == 0 ? "" : "\n") + text_picture(pics[i], rules, o);
  if (pics.empty()) *out += "no panels\n";
  return kPvOk;
}
