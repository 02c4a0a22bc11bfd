// What vxpanel check, list, palette and preview work out and print.
#include "tools/panel_view.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <set>

#include "customize/attr.h"
#include "customize/driver.h"
#include "customize/panel_layout.h"
#include "recmgr/pf.h"

namespace {

using namespace panel;

// The table-record layout as pt_add_bytes gives it: count byte, width byte,
// then entries of an id word and `width` bytes.
constexpr std::size_t kTableHeadBytes = 2;
// The stride of a table record is this plus the width byte: at width 54 an entry starts every 56
// bytes, which is how where() finds its place inside one.
constexpr std::size_t kEntryIdBytes = 2;

// ---- Screen colours: the 16-colour text-mode palette ----
struct Rgb {
  int r, g, b;
};
// Indexed by the colour bits of an attribute, in text-mode order (1 is blue, 4 is red), which
// differs from the ANSI order. kColourNames is indexed the same way, so the two tables must stay
// in step.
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
// Applied after the shift by kBackShift. Three bits give backgrounds 0 to 7; the bit above them is
// kBlinkBit and must not leak into the colour index.
constexpr std::uint8_t kBackBits = 0x07;
constexpr int kBackShift = 4;
constexpr std::uint8_t kBlinkBit = 0x80;
// As wide as kUnsetSwatch, six columns, so that swatches line up whether or not a value is set.
constexpr const char* kSwatchText = " Text ";
constexpr const char* kUnsetSwatch = "  --  ";
constexpr const char* kSgrReset = "\x1b[0m";

using Index = std::map<pt_key, const pt_record*>;

// The number of field-table entries per group record: (block size / 2) / entry width.
int group_size() { return (pf_block_size() / 2) / kFieldWidth; }

// The group records the field-table walk visits, f = 1001, 1019, ... while f < 2001.
int first_group() { return kFirstField / group_size(); }
// The last multiple of the group size that still lies below kFieldLimit, turned into a group
// number. With 18 entries a group: 999 / 18 is 55 steps, 1001 + 55 * 18 = 1991, and 1991 / 18
// gives group 110; the first is 1001 / 18 = 55.
int last_group() { return (kFirstField + (kFieldLimit - 1 - kFirstField) / group_size() * group_size()) / group_size(); }

// The pointer leads into the record list the index was built from, so that list must not change
// while the index is in use. A missing key gives null.
const pt_record* find(const Index& ix, const pt_key& k) {
  const auto it = ix.find(k);
  return it == ix.end() ? nullptr : it->second;
}

// A missing record counts as not packed, so one test covers both "absent" and "stored in another
// form".
bool is_packed(const pt_record* r) { return r != nullptr && r->form == kPtPacked; }

// Callers pass a null map when nothing is to be counted. The first use of a value creates its
// entry with all counts at zero.
void add_use(std::map<std::uint8_t, pv_uses>* uses, std::uint8_t v, std::int32_t pv_uses::*field) {
  if (uses != nullptr) ++((*uses)[v].*field);
}

// The panel steps of the walk, as far as they read: fills *p and, for a
// panel the walk recolours, adds every visited attribute byte to *uses up to
// the step at which vxcustom would stop.
void walk_panel(const Index& ix, pv_panel* p, std::map<std::uint8_t, pv_uses>* uses) {
  const pv_name& n = p->name;
  // An index record stored unpacked cannot be read with pf_read: the walk
  // stops at it, whatever its kind.
  const pt_record* index = find(ix, index_key(n.data()));
  // From here on walk_stops is the state that ends counting. The later steps set it while it is
  // still empty, so the first reason found is the one reported.
  if (!is_packed(index)) p->walk_stops = kMsgIndex;
  // Kind 0 stands for "no kind could be read": the index record is unpacked, or packed but empty.
  p->kind = is_packed(index) && !index->bytes.empty() ? index->bytes[0] : 0;
  p->recoloured = is_packed(index) && (p->kind == kKindPanel || p->kind == kKindSubpanel);
  const bool recolour = p->recoloured;
  // Asked again before each step, since walk_stops may have been set in between. Uses counted
  // before the stop stay in the map, while the record and group totals below go on being gathered
  // for panels of any kind.
  auto counting = [&]() { return recolour && p->walk_stops.empty() ? uses : nullptr; };

  const pt_record* control = find(ix, control_key(n.data()));
  // Needs no test for an earlier stop: recolour implies a packed index record, so walk_stops is
  // still empty here. A missing control record stops the walk as well, unlike a missing attribute
  // record, which merely ends its run.
  if (recolour && !is_packed(control)) p->walk_stops = kMsgControl;

  // Attribute records: the run from "a" to the first missing letter.
  std::uint8_t s = kFirstAttrLetter;
  // The letter is one byte and wraps from 255 to 0, so the loop ends after at most 256 records,
  // when it is back at the first letter. The test has to come last because it is false at the
  // start.
  do {
    const pt_record* a = find(ix, attr_key(n.data(), s));
    if (a == nullptr) break;
    if (a->form != kPtPacked) {
      // A gap is the normal end of the run; a record that is there but unpacked is a stop, though
      // only for a panel that is recoloured.
      if (recolour && p->walk_stops.empty()) p->walk_stops = kMsgReadAttr;
      break;
    }
    ++p->attr_records;
    p->attr_bytes += static_cast<std::int32_t>(a->bytes.size());
    if (auto* u = counting()) {
      // Unset bytes are counted here too, whereas the control and field steps leave them out.
      for (const std::uint8_t v : a->bytes) add_use(u, v, &pv_uses::attr);
    }
    ++s;
  } while (s != kFirstAttrLetter);

  // Control bytes.
  const std::vector<std::uint8_t> none;
  // Without a readable control record the bytes are an empty list, so the offset tests below fail
  // by themselves and need no separate null check.
  const std::vector<std::uint8_t>& c = control != nullptr && control->form == kPtPacked ? control->bytes : none;
  if (auto* u = counting()) {
    for (const std::size_t off : kControlAttrs) {
      if (off < c.size() && c[off] != kAttrUnset) add_use(u, c[off], &pv_uses::control);
    }
  }

  // Field tables: group records from 55, as long as they run without a gap
  // and are table records of width 54.
  bool reached = true;
  const int gs = group_size();
  // Steps through field numbers, not group numbers: with a group size of 18, f = 1001 gives group
  // 55 and f = 1019 gives group 56. The gs > 0 test comes first to keep the step from being zero
  // and the division from failing.
  for (int f = kFirstField; gs > 0 && f < kFieldLimit; f += gs) {
    const int g = f / gs;
    const pt_record* t = find(ix, group_key(n.data(), static_cast<std::uint16_t>(g)));
    // Once false this stays false, so a good group behind a gap does not restart the run. The loop
    // still goes on, to collect what lies beyond for the notes of the list.
    if (reached && (t == nullptr || t->form != kPtTable || t->width != kFieldWidth)) reached = false;
    if (!reached) {
      if (t != nullptr) p->groups_beyond.push_back(g);
      continue;
    }
    ++p->groups;
    if (auto* u = counting()) {
      for (const pt_entry& e : t->entries) {
        // An entry that ends before its attribute byte has nothing to recolour and must not be
        // read at that offset.
        if (e.data.size() <= kOffEntryAttr) continue;
        const std::uint8_t kind = e.data[kOffEntryKind];
        if (kind != kEntryKindAttrA && kind != kEntryKindAttrB) continue;
        if (e.data[kOffEntryAttr] != kAttrUnset) add_use(u, e.data[kOffEntryAttr], &pv_uses::fields);
      }
    }
  }

  // The 4-bit attribute of control byte 201.
  if (auto* u = counting()) {
    // The byte holds an attribute only if all the tag bits are set. The tag is masked off before
    // counting, so the palette shows the bare value.
    if (kOffNibbleAttr < c.size() && (c[kOffNibbleAttr] & kNibbleTag) == kNibbleTag) {
      add_use(u, static_cast<std::uint8_t>(c[kOffNibbleAttr] & kNibbleMask), &pv_uses::control);
    }
  }

  // Scrollbar records: the run from 0 to the first missing byte.
  p->scroll_flag = kOffHasScrollbars < c.size() && c[kOffHasScrollbars] == kHasScrollbars;
  // Unlike the attribute run this one starts at 0, so the byte wraps back to its start after 255
  // and ends the loop.
  s = 0;
  do {
    const pt_record* b = find(ix, scroll_key(n.data(), s));
    if (b == nullptr) break;
    if (b->form != kPtPacked) {
      // Without the flag in the control bytes the walk does not read scrollbar records, so an
      // unpacked one cannot stop it.
      if (recolour && p->scroll_flag && p->walk_stops.empty()) p->walk_stops = kMsgReadScroll;
      break;
    }
    // Counted even when the flag is off: walk_notes and pv_list_text use the number to report
    // records that go unread.
    ++p->scroll_records;
    if (auto* u = p->scroll_flag ? counting() : nullptr) {
      for (const ScrollHalf& h : kScrollHalves) {
        // A half is skipped when its flag byte lies past the end of the record or marks it as
        // unused. Its attribute offsets are then checked one by one, because a short record may
        // hold just some of them.
        if (static_cast<std::size_t>(h.flag) >= b->bytes.size() || b->bytes[static_cast<std::size_t>(h.flag)] == kHalfUnused) continue;
        for (const std::size_t off : h.attrs) {
          if (off < b->bytes.size()) add_use(u, b->bytes[off], &pv_uses::scroll);
        }
      }
    }
    ++s;
  } while (s != 0);
}


// ---- Text helpers ----

std::string hex2(std::uint8_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return {kDigits[v >> 4], kDigits[v & 0x0F]};
}

std::string value_text(std::uint8_t v) { return "0x" + hex2(v); }

// Characters a terminal shows: escape sequences ("ESC [ ... letter") take no room.
std::size_t visible_width(const std::string& s) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      // The '[' has to be stepped over first, since it lies in the range '@' to '~' that ends a
      // sequence. The inner loop stops on the final letter and the outer ++i passes it.
      i += 2;
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      continue;
    }
    // UTF-8 continuation bytes take no room of their own.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) ++w;
  }
  return w;
}

// Rows of cells as aligned columns (two spaces apart; `right` says which
// columns are numbers) or as tab-separated lines. The last column is never padded.
std::string table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right, int format,
                  const std::string& indent = "") {
  std::string out;
  // Tab-separated output ignores `right` and `indent` and writes cells as they are, so callers
  // must pass cells without tabs or line breaks.
  if (format == kFormatTsv) {
    for (const auto& row : rows) {
      for (std::size_t i = 0; i < row.size(); ++i) out += (i == 0 ? "" : "\t") + row[i];
      out += '\n';
    }
    return out;
  }
  std::vector<std::size_t> width;
  for (const auto& row : rows) {
    // Rows may differ in length; the widths grow to the longest row, and a short row uses the
    // first of them.
    if (width.size() < row.size()) width.resize(row.size(), 0);
    for (std::size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], visible_width(row[i]));
  }
  for (const auto& row : rows) {
    std::string line = indent;
    for (std::size_t i = 0; i < row.size(); ++i) {
      // Cannot wrap below zero, because width[i] is the largest visible width in that column.
      // Measuring the visible width rather than size() keeps cells with colour sequences aligned.
      const std::size_t pad = width[i] - visible_width(row[i]);
      // Columns past the end of `right` count as text, so a caller may leave out trailing entries.
      const bool r = i < right.size() && right[i];
      if (i > 0) line += "  ";
      if (r) line += std::string(pad, ' ');
      line += row[i];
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

// "a, b and c"
std::string joined(const std::vector<std::string>& items) {
  std::string s;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) s += i + 1 == items.size() ? " and " : ", ";
    s += items[i];
  }
  return s;
}

// Printable characters stand for themselves; a space or a control byte is written as hex, so a
// kind of 0x20 shows as \x20 and not as a blank cell.
std::string kind_text(std::uint8_t k) {
  if (k == 0) return "-";
  if (k > ' ' && k < 0x7F) return std::string(1, static_cast<char>(k));
  return "\\x" + hex2(k);
}

// ---- Reading the file ----

// The index chain of the open, verified file: its length, and the stored
// size of every record it names (length word included; an unpacked record
// reaches to the next record of its block or to the fill). The record
// manager checks every value again; where the chain or a record cannot be
// followed, what was reached is all there is to count.
void measure(std::int16_t handle, pv_file* f) {
  f->blocks = static_cast<std::int32_t>(f->image.size() / static_cast<std::size_t>(pf_block_size()));
  std::vector<pf_entry> entries;
  std::int16_t index_blocks = 0;
  pf_index_entries(handle, &entries, &index_blocks);  // on damage: the entries before it
  f->index_blocks = index_blocks;
  for (const pf_entry& e : entries) {
    pf_record_shape shape{};
    // The block number is checked before pf_shape is asked about it. An entry that fails is left
    // out of `stored`, and build_panels then counts it as 0 bytes.
    if (e.block_no <= 0 || e.block_no >= f->blocks || pf_shape(handle, e.block_no, e.slot_no, &shape) != kPfOk) continue;
    pt_key key{};
    std::copy(std::begin(e.key), std::end(e.key), key.begin());
    f->stored[key] = shape.stored;
  }
}

// Run twice for different ends: pv_open passes no map and wants the panels, pv_palette passes one
// and wants the uses. Both need f->records to be complete first.
void build_panels(pv_file* f, std::map<std::uint8_t, pv_uses>* uses) {
  Index ix;
  // The index holds pointers into f->records, so nothing may add to or reorder that list until
  // this function returns.
  for (const pt_record& r : f->records) ix[r.key] = &r;
  // The walk follows key order: the start record is "ii" and four zero bytes, so the index records
  // "ii" + name sort directly behind it. Without it no panel is found, even if index records
  // exist.
  auto it = ix.find(kStartKey);
  f->has_start = it != ix.end();
  // Needed because pv_palette passes a file whose panels are already filled in; without it they
  // would be listed twice.
  f->panels.clear();
  if (!f->has_start) return;
  for (++it; it != ix.end(); ++it) {
    const pt_key& k = it->first;
    // The first key that is not "ii" and a name ends the list.
    if (k[0] != kIndexTag || k[1] != kIndexTag || k[2] == 0) break;
    pv_panel p;
    p.name = {k[2], k[3], k[4], k[5]};
    walk_panel(ix, &p, uses);
    // Its records: the index record and every key that begins with its name.
    auto size_of = [&](const pt_key& key) {
      const auto s = f->stored.find(key);
      return s == f->stored.end() ? 0 : s->second;
    };
    p.stored = size_of(k);
    // Bytes 0, 0 after the name make the smallest key a record of this panel can have, so the scan
    // starts at its first record and ends at the first key with another name.
    for (auto r = ix.lower_bound(panel_key(p.name.data(), 0, 0));
         r != ix.end() && std::equal(p.name.begin(), p.name.end(), r->first.begin()); ++r) {
      // The index record was added above, and for one name it also lies in this range: panel
      // "iiii" has the index key "iiiiii", which begins with the panel's own name. The test keeps
      // it from being counted twice.
      if (r->first != k) p.stored += size_of(r->first);
    }
    f->panels.push_back(p);
  }
}

}  // namespace

// ---- Colour ----

std::int16_t pv_colour_word(const char* word, int* when) {
  // No word and an unknown word both return 1 and leave *when as it was.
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

// An explicit always or never wins over everything else. In the automatic case a non-empty
// no_color turns colour off, an empty one counts as not set, and the terminal decides the rest.
bool pv_colour_on(int when, bool stdout_is_terminal, const char* no_color) {
  if (when == kColourAlways) return true;
  if (when == kColourNever) return false;
  if (no_color != nullptr && no_color[0] != '\0') return false;
  return stdout_is_terminal;
}

bool pv_colour_terminal(bool stdout_is_terminal, const char* term) {
  return stdout_is_terminal && term != nullptr && term[0] != '\0' && std::strcmp(term, "dumb") != 0;
}

std::string pv_spec(std::uint8_t attr) {
  char att[kSpecLength];
  attr_to_spec(&attr, att);
  // The length is given outright, so the text does not depend on a closing zero byte in `att`.
  return std::string(att, kSpecLength);
}

// Black on black is stored as 0x80: it shows as black on black, without blink.
static bool blinks(std::uint8_t attr) { return (attr & kBlinkBit) != 0 && attr != kAttrBlackOnBlack; }

std::string pv_looks(std::uint8_t attr) {
  if (attr == kAttrUnset) return "not set";
  // For 0x9E the low four bits give 14, yellow; bits 4 to 6 give 1, blue; the top bit is set, so
  // the text is "yellow on blue, blinking".
  std::string s = std::string(kColourNames[attr & kForeBits]) + " on " + kColourNames[(attr >> kBackShift) & kBackBits];
  if (blinks(attr)) s += ", blinking";
  return s;
}

std::string pv_swatch(std::uint8_t attr, bool colour) {
  // Blanks of the swatch width, so that text built around a swatch keeps its columns without
  // colour.
  if (!colour) return std::string(kSwatchWidth, ' ');
  if (attr == kAttrUnset) return kUnsetSwatch;
  const Rgb& fg = kPalette[attr & kForeBits];
  const Rgb& bg = kPalette[(attr >> kBackShift) & kBackBits];
  char sgr[64];
  // Starts with a reset so that no earlier style carries over, then sets both colours as 24-bit
  // values, independent of the terminal's own 16 colours. For 0x1F that is
  // 0;38;2;255;255;255;48;2;0;0;170. The longest sequence, with blink and three-digit channels, is
  // 40 characters and fits the buffer.
  std::snprintf(sgr, sizeof sgr, "\x1b[0;%s38;2;%d;%d;%d;48;2;%d;%d;%dm", blinks(attr) ? "5;" : "", fg.r, fg.g, fg.b,
                bg.r, bg.g, bg.b);
  return sgr + std::string(kSwatchText) + kSgrReset;
}

// ---- Contrast ----

namespace {

// WCAG 2 relative luminance: channel weights and the sRGB linearisation.
constexpr double kChannelMax = 255.0;
// The three weights add up to 1, so white has luminance 1 and black 0.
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

// Takes a channel from 0 to 255 and gives 0 to 1: a straight line for very dark values, a power
// curve above them.
double linear(int v) {
  const double c = v / kChannelMax;
  return c <= kLinearBelow ? c / kLinearSlope : std::pow((c + kGammaOffset) / kGammaScale, kGamma);
}

double luminance(const Rgb& c) {
  return kWeightRed * linear(c.r) + kWeightGreen * linear(c.g) + kWeightBlue * linear(c.b);
}

int fore_of(std::uint8_t attr) { return attr & kForeBits; }
int back_of(std::uint8_t attr) { return (attr >> kBackShift) & kBackBits; }

}  // namespace

double pv_contrast(std::uint8_t attr) {
  const double a = luminance(kPalette[fore_of(attr)]);
  const double b = luminance(kPalette[back_of(attr)]);
  // The lighter colour goes on top whichever side it is on, so the result runs from 1 (same
  // colour) to 21 (black and white). Blinking plays no part.
  return (std::max(a, b) + kFlare) / (std::min(a, b) + kFlare);
}

// legibility_note compares these results as ranks, so the constants must rise from readable
// through hard to invisible.
int pv_legibility(std::uint8_t attr) {
  // Foreground colours 8-15 are the bright half: none of them is a background colour.
  if (fore_of(attr) == back_of(attr)) return kPvInvisible;
  return pv_contrast(attr) < kPvHardToRead ? kPvHard : kPvReadable;
}

std::string pv_ratio_text(double ratio) {
  // Rounds down, so that a ratio just under a limit is not shown as having reached it: 2.97 prints
  // as 2.9:1, not 3:1.
  const auto tenths = static_cast<long>(std::floor(ratio * kTenths + kTenthSlack));
  std::string s = std::to_string(tenths / 10);
  // A whole number is written without a decimal: 210 tenths become "21:1", 102 become "10.2:1".
  if (tenths % 10 != 0) s += "." + std::to_string(tenths % 10);
  return s + ":1";
}

std::string pv_contrast_text(std::uint8_t attr) {
  const std::string r = pv_ratio_text(pv_contrast(attr));
  switch (pv_legibility(attr)) {
    case kPvInvisible: return r + " invisible";
    case kPvHard: return r + " hard to read";
    default: return r;
  }
}

// One word without spaces for the TSV column; the aligned tables use pv_contrast_text instead.
std::string pv_legibility_word(std::uint8_t attr) {
  switch (pv_legibility(attr)) {
    case kPvInvisible: return "invisible";
    case kPvHard: return "hard";
    default: return "ok";
  }
}

// ---- The file ----

std::int16_t pv_open(const char* path, pv_file* f, std::vector<std::string>* problems, std::string* error) {
  *f = pv_file{};
  f->path = path;
  // One read of the file, under its shared lock and after recovery; the
  // records are then taken from those same bytes, opened in memory, so that
  // what is verified and what is shown are one version of the file.
  if (pf_load_image(path, &f->image) != kPfOk) {
    *error = std::string(path) + ": cannot read the file";
    return kPvCannotRead;
  }
  // Comes before the record manager sees the bytes, and gathers the findings in *problems, so the
  // caller can list them next to the one-line error.
  if (pf_verify_image(f->image.data(), f->image.size(), problems) != 0) {
    *error = std::string(path) + ": the file is damaged";
    return kPvDamaged;
  }
  pf_init();
  std::int16_t handle = -1;
  std::string why;
  if (pf_open_memory(f->image, 'R', &handle) != kPfOk) {
    *error = std::string(path) + ": the record manager cannot open the file";
    return kPvDamaged;
  }
  const std::int16_t rc = pt_read_records(handle, &f->records, &why);
  // Has to run while the handle is open, since it asks the record manager for the index entries
  // and shapes.
  if (rc == kPtOk) measure(handle, f);
  // Closed before rc is looked at, so that the failing path releases the handle too.
  pf_close(&handle, 'Y');
  if (rc != kPtOk) {
    *error = std::string(path) + ": " + why;
    return kPvDamaged;
  }
  build_panels(f, nullptr);
  return kPvOk;
}

// All four bytes are written, zero bytes included, and the backslash is itself escaped. Different
// names therefore give different text: "ab" and two zero bytes print as ab\x00\x00.
std::string pv_name_text(const pv_name& name) {
  std::string s;
  for (const std::uint8_t b : name) {
    if (b > ' ' && b < 0x7F && b != '\\') {
      s += static_cast<char>(b);
    } else {
      s += "\\x" + hex2(b);
    }
  }
  return s;
}

// ---- Check ----

std::string pv_summary(const pv_file& f) {
  // Counted from the records and not from f.panels, because without a start record the panel list
  // is empty and the note below could not say how many are out of reach.
  std::int32_t index_records = 0;
  for (const pt_record& r : f.records) {
    if (r.key[0] == kIndexTag && r.key[1] == kIndexTag && r.key[2] != 0) ++index_records;
  }
  std::string s = "ok: " + plural(f.blocks, "block", "blocks") + ", " +
                  plural(f.index_blocks, "index block", "index blocks") + ", " +
                  plural(static_cast<std::int64_t>(f.records.size()), "record", "records") + ", " +
                  plural(static_cast<std::int64_t>(f.panels.size()), "panel", "panels") + "\n";
  if (!f.has_start && index_records > 0) {
    s += "note: there is no start record (key \"ii\" and four zero bytes), so vxcustom finds none of the " +
         plural(index_records, "panel", "panels") + " of the index\n";
  }
  return s;
}

// ---- List ----

namespace {

// The notes under a list or palette: what the walk leaves out or stops at.
std::string walk_notes(const pv_file& f, bool with_groups) {
  std::string s;
  if (!f.has_start) {
    s += "note: there is no start record (key \"ii\" and four zero bytes): vxcustom finds no panel in this file\n";
  }
  std::vector<std::string> skipped;
  for (const pv_panel& p : f.panels) {
    // Tested before `recoloured`: a panel with an unpacked index record is also not recoloured,
    // and would otherwise be listed as merely left alone.
    if (!p.walk_stops.empty()) {
      s += "note: vxcustom stops at panel " + pv_name_text(p.name) + " (\"" + p.walk_stops +
           "\"): one of its records is stored in a form the command cannot read\n";
    } else if (!p.recoloured) {
      skipped.push_back(pv_name_text(p.name) + " (kind " + kind_text(p.kind) + ")");
    }
    // Independent of the branch above, so a panel the walk stops at can get this note as well.
    if (p.recoloured && !p.scroll_flag && p.scroll_records > 0) {
      s += "note: " + pv_name_text(p.name) + ": control byte 9 is not 0xff, so vxcustom does not read its " +
           plural(p.scroll_records, "scrollbar record", "scrollbar records") + "\n";
    }
    // The list asks for this note; the palette, which has no groups column, does not.
    if (with_groups && !p.groups_beyond.empty()) {
      std::vector<std::string> g;
      for (const int n : p.groups_beyond) g.push_back(std::to_string(n));
      s += "note: " + pv_name_text(p.name) + ": group " + (g.size() == 1 ? "record " : "records ") + joined(g) +
           (g.size() == 1 ? " comes" : " come") + " after group " + std::to_string(first_group() + p.groups) +
           ", which is missing or not a table record of width 54; vxcustom does not reach them\n";
    }
  }
  if (!skipped.empty()) s += "note: vxcustom leaves " + joined(skipped) + " alone: it recolours kinds p and s\n";
  return s;
}

// The rows with a first column "file" (header) and the file's path (every
// other row), for TSV that holds many files' rows.
std::vector<std::vector<std::string>> with_file_column(const pv_file& f, std::vector<std::vector<std::string>> rows) {
  // Row 0 must be the header: it gets the word "file", the rest get the path.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].insert(rows[i].begin(), i == 0 ? "file" : f.path);
  return rows;
}

// The ratio as a number for scripts: "10.2".
std::string ratio_number(std::uint8_t attr) {
  std::string r = pv_ratio_text(pv_contrast(attr));
  // Cuts the closing ":1", so it relies on pv_ratio_text ending in exactly those two characters.
  return r.substr(0, r.size() - 2);
}

}  // namespace

std::string pv_list_text(const pv_file& f, int format) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"panel", "kind", "recolour", "attr-records", "attr-bytes", "scrollbars", "groups", "55-110",
                  "stored"});
  // With groups 55 to 110 that makes 56.
  const int all_groups = last_group() - first_group() + 1;
  for (const pv_panel& p : f.panels) {
    std::string scroll = std::to_string(p.scroll_records);
    // The TSV cell stays a bare number for scripts; the remark is for the aligned table.
    if (p.scroll_records > 0 && !p.scroll_flag) scroll += format == kFormatTsv ? "" : " (unread)";
    std::string run = "-";
    if (p.groups == all_groups) {
      run = "complete";
    } else if (p.groups > 0) {
      // The run starts at the first group, so its length gives the first group not reached: after
      // 10 groups that is 55 + 10 = 65.
      run = "gap at " + std::to_string(first_group() + p.groups);
    }
    // "stops" takes precedence over yes and no, as the command does not get through such a panel
    // whatever its kind.
    rows.push_back({pv_name_text(p.name), kind_text(p.kind),
                    !p.walk_stops.empty() ? "stops" : (p.recoloured ? "yes" : "no"), std::to_string(p.attr_records),
                    std::to_string(p.attr_bytes), scroll, std::to_string(p.groups), run, std::to_string(p.stored)});
  }
  // TSV returns before the notes, so that the output holds nothing but rows.
  if (format == kFormatTsv) return table(with_file_column(f, rows), {}, format);
  std::string out = table(rows, {false, false, false, true, true, true, true, false, true}, format);
  out += walk_notes(f, true);
  return out;
}

// ---- Palette ----

std::map<std::uint8_t, pv_uses> pv_palette(const pv_file& f) {
  std::map<std::uint8_t, pv_uses> uses;
  // build_panels rewrites the panels of the file it is given, so it works on a copy and the
  // caller's file stays as it is.
  pv_file copy = f;
  build_panels(&copy, &uses);
  return uses;
}

std::string pv_palette_text(const pv_file& f, int format, bool colour) {
  const std::map<std::uint8_t, pv_uses> uses = pv_palette(f);
  // No swatches in TSV: their escape sequences would end up inside the fields.
  const bool swatch = colour && format != kFormatTsv;
  std::vector<std::vector<std::string>> rows;
  const bool tsv = format == kFormatTsv;
  std::vector<std::string> head{"value", "spec"};
  // The optional head cells here and below must be added under the same conditions and in the same
  // order as the row cells in the loop, or the columns shift.
  if (swatch) head.emplace_back("swatch");
  for (const char* h : {"attr", "control", "scroll", "fields", "total", "contrast"}) head.emplace_back(h);
  if (tsv) head.emplace_back("legibility");
  head.emplace_back("looks like");
  rows.push_back(head);
  std::int32_t total = 0;
  for (const auto& [v, u] : uses) {
    std::vector<std::string> row{value_text(v), tsv ? pv_spec(v) : "\"" + pv_spec(v) + "\""};
    if (swatch) row.push_back(pv_swatch(v, true));
    for (const std::int32_t n : {u.attr, u.control, u.scroll, u.fields, u.total()}) row.push_back(std::to_string(n));
    if (tsv) {
      row.push_back(ratio_number(v));
      row.push_back(pv_legibility_word(v));
    } else {
      row.push_back(pv_contrast_text(v));
    }
    // The unset value can turn up here because attribute and scrollbar records are counted byte
    // for byte, without leaving it out.
    row.push_back(v == kAttrUnset ? "not set (rules see it as bnnb)" : pv_looks(v));
    rows.push_back(row);
    total += u.total();
  }
  if (tsv) return table(with_file_column(f, rows), {}, format);
  std::int32_t recoloured = 0;
  for (const pv_panel& p : f.panels) recoloured += p.recoloured && p.walk_stops.empty() ? 1 : 0;
  std::string out = f.path + ": " + plural(static_cast<std::int64_t>(uses.size()), "attribute value", "attribute values") +
                    " in " + plural(total, "byte", "bytes") + " that vxcustom recolours, in " +
                    plural(recoloured, "panel", "panels") + "\n";
  std::vector<bool> right{false, false};
  if (swatch) right.push_back(false);
  // Right-aligns the five counts. The contrast and looks columns lie past the end of the list,
  // which table() takes as text.
  for (int i = 0; i < 5; ++i) right.push_back(true);
  out += table(rows, right, format);
  out += walk_notes(f, false);
  return out;
}

// ---- Preview ----

namespace {

// A private copy of a file's bytes that the record manager can open by path:
// an anonymous in-memory file seen through /proc/self/fd, or else a
// temporary file that is removed when the copy goes.
class PrivateCopy {
 public:
  // Tries the in-memory file first and falls back to a temporary one. fd_ is non-negative at the
  // end only if one of them was filled completely, and that is what ok() reports.
  explicit PrivateCopy(const std::vector<std::uint8_t>& bytes) {
    fd_ = ::memfd_create("vxpanel-preview", MFD_CLOEXEC);
    if (fd_ >= 0) {
      path_ = "/proc/self/fd/" + std::to_string(fd_);
      // The access test makes sure the path can be used for reading and writing, not just the
      // descriptor. On failure drop() sets fd_ back to -1, which leads into the second attempt.
      if (!fill(bytes) || ::access(path_.c_str(), R_OK | W_OK) != 0) drop();
    }
    if (fd_ < 0) {
      const char* dir = std::getenv("TMPDIR");
      std::string tmpl = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/vxpanel-preview-XXXXXX";
      // mkstemp writes the final name over the X's, hence the modifiable string, which becomes the
      // path afterwards.
      fd_ = ::mkstemp(tmpl.data());
      if (fd_ >= 0) {
        path_ = tmpl;
        // Set before the fill, so that a failed write also removes the file.
        remove_ = true;
        if (!fill(bytes)) drop();
      }
    }
  }
  // The /proc path works only while the descriptor is open, so the object has to outlive all use
  // of path().
  ~PrivateCopy() { drop(); }
  // A copy would close the same descriptor and unlink the same file a second time.
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  // write may take fewer bytes than offered, so it goes on from where the last call ended. An
  // error or a write of nothing gives up.
  bool fill(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // May be called more than once: the fields are reset, so the destructor finds nothing left to do
  // after a failed attempt. The path is cleared last because unlink needs it.
  void drop() {
    if (fd_ >= 0) ::close(fd_);
    if (remove_) ::unlink(path_.c_str());
    fd_ = -1;
    remove_ = false;
    path_.clear();
  }
  int fd_ = -1;
  bool remove_ = false;
  std::string path_;
};

// Runs vxcustom_main with standard output sent to an anonymous file, and
// hands back what it printed.
int run_captured(const std::vector<const char*>& argv, std::string* printed) {
  // Text still waiting in the buffer belongs to the real output and would otherwise land in the
  // captured file.
  std::fflush(stdout);
  const int cap = ::memfd_create("vxpanel-output", MFD_CLOEXEC);
  const int saved = cap >= 0 ? ::dup(STDOUT_FILENO) : -1;
  const bool redirected = saved >= 0 && ::dup2(cap, STDOUT_FILENO) >= 0;
  // If the redirection could not be set up the command is not run at all, and -1 is returned in
  // place of its status.
  const int status = redirected ? vxcustom_main(static_cast<int>(argv.size()), argv.data()) : -1;
  // Again before the old output is put back, or the tail of what the command printed would go to
  // the real output and be missing from the capture.
  std::fflush(stdout);
  if (redirected) ::dup2(saved, STDOUT_FILENO);
  if (saved >= 0) ::close(saved);
  // The two descriptors share one file position, which the command's output has moved to the end.
  // Without the rewind the read would find nothing.
  if (cap >= 0) {
    ::lseek(cap, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(cap, buf, sizeof buf)) > 0) printed->append(buf, static_cast<std::size_t>(n));
    ::close(cap);
  }
  return status;
}

// What kind of byte position `pos` of a record's bytes (pt_add_bytes) is.
enum class Where { kAttr, kNibble, kLocation, kOther };

// Sorts a changed byte by what it holds, so that pv_run_preview can tell attribute changes from
// the rest.
Where where(const pt_record& r, std::size_t pos) {
  if (r.form == kPtTable) {
    if (pos < kTableHeadBytes) return Where::kOther;
    // At width 54, position 60 gives (60 - 2) % 56 = 2, the first data byte of the second entry.
    // The head bytes are ruled out above, so the subtraction cannot wrap.
    const std::size_t in_entry = (pos - kTableHeadBytes) % (kEntryIdBytes + r.width);
    return in_entry == kEntryIdBytes + kOffEntryAttr ? Where::kAttr : Where::kOther;
  }
  if (r.form != kPtPacked) return Where::kOther;
  // The first four key bytes are the name; these two tell what kind of record it is.
  const std::uint8_t b4 = r.key[4];
  const std::uint8_t b5 = r.key[5];
  if (b4 == kAttrTag) return Where::kAttr;
  if (b4 == kControlTag && b5 == kControlTag) {
    if (pos == kOffNibbleAttr) return Where::kNibble;
    if (pos == kOffFirstAttrBlock || pos == kOffFirstAttrSlot) return Where::kLocation;
    for (const std::size_t off : kControlAttrs) {
      if (pos == off) return Where::kAttr;
    }
    return Where::kOther;
  }
  if (b4 == kScrollTag) {
    for (const ScrollHalf& h : kScrollHalves) {
      for (const std::size_t off : h.attrs) {
        if (pos == off) return Where::kAttr;
      }
    }
  }
  return Where::kOther;
}

}  // namespace

// Runs the command itself on a private copy and compares the records before and after, so the
// preview follows what the command really does and the file stays untouched.
std::int16_t pv_run_preview(const pv_file& f, int argc, const char* const* argv, pv_preview* out, std::string* error) {
  *out = pv_preview{};
  PrivateCopy copy(f.image);
  if (!copy.ok()) {
    *error = "cannot make a private copy of the file to try the rules on";
    return kPvRunFailed;
  }
  std::vector<const char*> args{"vxcustom", copy.path().c_str()};
  // The first two arguments are replaced by the program name and the copy's path; the rules from
  // index 2 on are passed along unchanged.
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  std::string printed;
  const int status = run_captured(args, &printed);
  if (status != kExitOk) {
    // Its message: what it printed after the banner, less the names of the
    // panels it finished.
    std::set<std::string> names;
    for (const pv_panel& p : f.panels) {
      std::string n;
      for (const std::uint8_t b : p.name) {
        // Built from the raw bytes up to the first zero, not with pv_name_text, as it has to match
        // the printed line exactly.
        if (b == 0) break;
        n += static_cast<char>(b);
      }
      names.insert(n);
    }
    std::string message;
    std::size_t line_no = 0;
    for (std::size_t at = 0; at < printed.size(); ++line_no) {
      std::size_t end = printed.find('\n', at);
      if (end == std::string::npos) end = printed.size();
      const std::string line = printed.substr(at, end - at);
      // The first two lines are the banner. What remains after the panel names are dropped is
      // joined with "; " into one message.
      if (line_no >= 2 && names.count(line) == 0) message += (message.empty() ? "" : "; ") + line;
      at = end + 1;
    }
    *error = "vxcustom would stop on this file" + (message.empty() ? std::string() : ": \"" + message + "\"") +
             " (exit status " + std::to_string(status) + "); nothing is shown of the panels it would change first";
    return kPvRunFailed;
  }

  pf_init();
  std::int16_t handle = -1;
  if (pf_open(copy.path().c_str(), 'N', 'R', &handle, -1) != kPfOk) {
    *error = "the copy vxcustom changed cannot be opened";
    return kPvRunFailed;
  }
  std::vector<pt_record> after;
  std::string why;
  const std::int16_t rc = pt_read_records(handle, &after, &why);
  pf_close(&handle, 'Y');
  if (rc != kPtOk) {
    *error = "the copy vxcustom changed cannot be read: " + why;
    return kPvRunFailed;
  }

  // Both maps point into record lists, f.records and `after`, which must stay unchanged until the
  // comparison is done.
  std::map<pt_key, const pt_record*> was;
  std::map<pt_key, const pt_record*> now;
  for (const pt_record& r : f.records) was[r.key] = &r;
  for (const pt_record& r : after) now[r.key] = &r;
  // The union of both sides, so that a record found in just one of them is compared as well.
  std::set<pt_key> keys;
  for (const auto& [k, r] : was) keys.insert(k);
  for (const auto& [k, r] : now) keys.insert(k);
  // Gives every panel an entry at 0. The map is also the test for ownership below: a name that is
  // not in it belongs to no panel.
  for (const pv_panel& p : f.panels) out->per_panel[p.name] = 0;

  using Pair = std::pair<std::uint8_t, std::uint8_t>;
  std::map<Pair, pv_change> changes;
  for (const pt_key& k : keys) {
    std::map<Pair, std::int32_t> here;  // this record's attribute changes
    const pt_record* a = was.count(k) != 0 ? was[k] : nullptr;
    const pt_record* b = now.count(k) != 0 ? now[k] : nullptr;
    const std::vector<std::uint8_t> x = a != nullptr ? pt_add_bytes(*a) : std::vector<std::uint8_t>{};
    const std::vector<std::uint8_t> y = b != nullptr ? pt_add_bytes(*b) : std::vector<std::uint8_t>{};
    std::int32_t changed = 0;
    // A byte position means the same thing on both sides only if form and width agree. Otherwise
    // nothing is compared byte by byte and the longer of the two counts as changed in full.
    const bool same_form = a != nullptr && b != nullptr && a->form == b->form && a->width == b->width;
    const std::size_t common = same_form ? std::min(x.size(), y.size()) : 0;
    for (std::size_t i = 0; i < common; ++i) {
      if (x[i] == y[i]) continue;
      ++changed;
      switch (where(*a, i)) {
        case Where::kAttr:
          ++here[{x[i], y[i]}];
          break;
        case Where::kNibble:
          // The tag bits are dropped from both values, so the pair is in the same terms as the
          // palette.
          ++here[{static_cast<std::uint8_t>(x[i] & kNibbleMask), static_cast<std::uint8_t>(y[i] & kNibbleMask)}];
          break;
        case Where::kLocation:
          ++out->location_bytes;
          break;
        case Where::kOther:
          ++out->other_bytes;
          break;
      }
    }
    // What has no counterpart: 100 bytes against 104 in the same form leave 4, and a record that
    // was added or removed counts with its whole length.
    const auto rest = static_cast<std::int32_t>(std::max(x.size(), y.size()) - common);
    out->other_bytes += rest;
    changed += rest;
    if (changed == 0) continue;
    // Taken from the first four key bytes. Index records begin with "ii" and not with the panel's
    // name, so their changes usually count as unowned.
    const pv_name owner{k[0], k[1], k[2], k[3]};
    const auto it = out->per_panel.find(owner);
    const bool owned = it != out->per_panel.end();
    if (owned) {
      it->second += changed;
    } else {
      out->unowned_bytes += changed;
    }
    // Keeps the sums equal: the total is the per-panel bytes plus the unowned ones, and also the
    // attribute changes plus the location and other bytes.
    out->total += changed;
    for (const auto& [ba, n] : here) {
      pv_change& c = changes[ba];
      c.before = ba.first;
      c.after = ba.second;
      c.bytes += n;
      if (owned) c.per_panel[owner] += n;
    }
  }
  // The map is ordered by old value, then new value, and the report takes over that order.
  for (const auto& [ba, c] : changes) out->changes.push_back(c);
  return kPvOk;
}

namespace {

// The closing note of a preview: every change whose new attribute is less
// readable than the old (hard to read or invisible), with the bytes of each
// panel that then show it. Empty when there is none.
std::string legibility_note(const pv_file& f, const pv_preview& p) {
  std::string s;
  for (const pv_change& c : p.changes) {
    const int now = pv_legibility(c.after);
    // Reports only a step down: hard to read that becomes invisible is listed, hard to read that
    // stays so is not.
    if (now <= pv_legibility(c.before)) continue;
    std::vector<std::string> where;
    // Starts with all the bytes of the change and loses each panel's share; what is left sits in
    // records that no panel owns.
    std::int32_t elsewhere = c.bytes;
    for (const pv_panel& pn : f.panels) {
      const auto it = c.per_panel.find(pn.name);
      if (it == c.per_panel.end() || it->second == 0) continue;
      where.push_back(pv_name_text(pn.name) + " " + std::to_string(it->second));
      elsewhere -= it->second;
    }
    if (elsewhere > 0) where.push_back("other records " + std::to_string(elsewhere));
    s += "  " + value_text(c.before) + " \"" + pv_spec(c.before) + "\" -> " + value_text(c.after) + " \"" +
         pv_spec(c.after) + "\"  " + pv_looks(c.after) + ", " + pv_ratio_text(pv_contrast(c.after)) + ", " +
         (now == kPvInvisible ? "invisible" : "hard to read") + ": " + plural(c.bytes, "byte", "bytes") + " (" +
         joined(where) + ")\n";
  }
  if (s.empty()) return s;
  return "\nnote: these rules make text hard to read (contrast below 3:1) or invisible:\n" + s;
}

}  // namespace

std::string pv_preview_text(const pv_file& f, int argc, const char* const* argv, const pv_preview& p, int format,
                            bool colour) {
  const bool swatch = colour && format != kFormatTsv;
  auto spec_cell = [&](std::uint8_t v) {
    return format == kFormatTsv ? pv_spec(v) : "\"" + pv_spec(v) + "\"";
  };
  std::vector<std::vector<std::string>> rows;
  if (format == kFormatTsv) {
    // TSV rows here have no header and differ in length; the word in the first field tells how to
    // read the others.
    for (const pv_change& c : p.changes) {
      rows.push_back({"change", value_text(c.before), pv_spec(c.before), value_text(c.after), pv_spec(c.after),
                      std::to_string(c.bytes), ratio_number(c.after), pv_legibility_word(c.after)});
    }
    rows.push_back({"location", std::to_string(p.location_bytes)});
    rows.push_back({"other", std::to_string(p.other_bytes)});
    for (const pv_panel& pn : f.panels) {
      const auto it = p.per_panel.find(pn.name);
      rows.push_back({"panel", pv_name_text(pn.name), std::to_string(it == p.per_panel.end() ? 0 : it->second)});
    }
    // Written only when there is something to report, while the location and other rows appear
    // even at 0.
    if (p.unowned_bytes != 0) rows.push_back({"unowned", std::to_string(p.unowned_bytes)});
    rows.push_back({"total", std::to_string(p.total)});
    return table(rows, {}, format);
  }

  std::string out = "rules:";
  // Rules come in pairs from index 2; the bound i + 1 < argc keeps a last argument without a
  // partner from being read past.
  for (int i = 2; i + 1 < argc; i += 2) out += std::string(" ") + argv[i] + " -> " + argv[i + 1] + ";";
  out.pop_back();
  out += "\n";
  if (p.changes.empty()) {
    out += "\nno attribute changes\n";
  } else {
    out += "\nattributes that change:\n";
    std::vector<std::string> head{"before"};
    if (swatch) head.emplace_back("");
    // The blank heads stand over the spec and the arrow. As in the palette, head and rows must
    // gain their swatch cells together.
    head.insert(head.end(), {"", "", "after"});
    if (swatch) head.emplace_back("");
    head.insert(head.end(), {"", "bytes", "contrast", "looks like now"});
    rows.push_back(head);
    for (const pv_change& c : p.changes) {
      std::vector<std::string> row{value_text(c.before)};
      if (swatch) row.push_back(pv_swatch(c.before, true));
      row.insert(row.end(), {spec_cell(c.before), "->", value_text(c.after)});
      if (swatch) row.push_back(pv_swatch(c.after, true));
      row.insert(row.end(), {spec_cell(c.after), std::to_string(c.bytes), pv_contrast_text(c.after), pv_looks(c.after)});
      rows.push_back(row);
    }
    std::vector<bool> right(rows.front().size(), false);
    // The byte count is third from the end with or without swatches: column 5 of 8, or 7 of 10.
    right[right.size() - 3] = true;
    out += table(rows, right, format, "  ");
  }
  if (p.location_bytes > 0) {
    out += "and " + plural(p.location_bytes, "byte", "bytes") +
           " of control bytes 181 and 182, which keep the place of each changed panel's first attribute record\n";
  }
  if (p.other_bytes > 0) out += "and " + plural(p.other_bytes, "other byte", "other bytes") + "\n";

  out += "\nbytes that change, by panel:\n";
  // The list still holds the rows of the attribute table and is used again for this one.
  rows.clear();
  for (const pv_panel& pn : f.panels) {
    const auto it = p.per_panel.find(pn.name);
    std::string why;
    // Explains a 0 in the row. When empty, table() trims the blanks at the end of the line.
    if (!pn.recoloured) why = "kind " + kind_text(pn.kind) + ", left alone";
    rows.push_back({pv_name_text(pn.name), std::to_string(it == p.per_panel.end() ? 0 : it->second), why});
  }
  if (p.unowned_bytes != 0) rows.push_back({"(other records)", std::to_string(p.unowned_bytes), ""});
  rows.push_back({"total", std::to_string(p.total), ""});
  out += table(rows, {false, true, false}, format, "  ");
  out += legibility_note(f, p);
  return out;
}
