// Seeing a panel file without changing it: what vxpanel check, list, palette
// and preview show (pv_check.cpp, pv_list.cpp, pv_palette.cpp and
// pv_preview.cpp, over the shared view of the file in pv_file.cpp).
//
// A file is looked at only when the integrity verifier finds it sound; then
// its records are read through the record manager (read-only) and the
// positions the recolouring walk visits are worked out from them: the panel
// list from the index keys after the start record, kinds "p" and "s", the run
// of attribute records from "a", control bytes 11 107 109 111 156 (set) and
// the low nibble of 201, scrollbar halves in use, and the field-table group
// records 55 .. 110 up to the first gap. The preview does not work anything
// out: it runs vxcustom itself on a private copy of the file and compares
// every record before and after, so its numbers are what vxcustom changes.
//
// Guarantees: nothing here writes to the file looked at; every value taken
// from a file is checked against its bounds; text for a terminal carries
// escape codes only when colour was asked for.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tools/panel_text.h"

// ---- Result codes ----
inline constexpr std::int16_t kPvOk = 0;
inline constexpr std::int16_t kPvCannotRead = -1;  // the file cannot be read
inline constexpr std::int16_t kPvDamaged = -2;     // the verifier found problems, or a record cannot be read
inline constexpr std::int16_t kPvRunFailed = -3;   // preview: vxcustom stopped on the copy, or no copy could be made
inline constexpr std::int16_t kPvNoPanel = -4;     // show: a panel asked for is not in the file

// ---- Colour ----

// --color=WHEN
inline constexpr int kColourAuto = 0;
inline constexpr int kColourNever = 1;
inline constexpr int kColourAlways = 2;

// 0 with *when set from "auto", "never" or "always"; 1 for any other word.
std::int16_t pv_colour_word(const char* word, int* when);

// Whether swatches are drawn in colour: --color=always and --color=never
// decide; otherwise (auto) colour is on when standard output is a terminal
// and NO_COLOR (the value of the variable, nullptr when unset) is unset or
// empty.
bool pv_colour_on(int when, bool stdout_is_terminal, const char* no_color);

// Whether standard output counts as a terminal for automatic colour: it is
// one, and TERM (nullptr when unset) names a terminal type other than "dumb".
bool pv_colour_terminal(bool stdout_is_terminal, const char* term);

// How many colours a terminal shows, for the escape codes of swatches and
// pictures: none (no escape codes at all), the 16 standard ANSI colours, or
// 24-bit colour.
inline constexpr int kDepthNone = 0;
inline constexpr int kDepth16 = 1;
inline constexpr int kDepth24 = 2;

// The depth for output in colour (`on`, from pv_colour_on) or not: 24-bit
// only when COLORTERM (nullptr when unset) says the terminal draws it
// ("truecolor" or "24bit"); otherwise the 16 standard colours, onto which the
// 16 text-mode colours map one to one.
int pv_colour_depth(bool on, const char* colorterm);

// The attribute spec of an attribute byte, its 4 letters (attr_to_spec): four blanks for 0.
std::string pv_spec(std::uint8_t attr);

// How the screen shows the byte, in words: "yellow on blue", ", blinking"
// added for the blink bit; "not set" for 0.
std::string pv_looks(std::uint8_t attr);

// The escape code that draws text as the screen shows the byte, at `depth`:
// the 16-colour text-mode palette (intensity is the bright half, colour 6 is
// brown), blink blinking. 24-bit: the palette's own colours; 16: the ANSI
// colour of the same place (foreground 30-37, bright 90-97, background
// 40-47). Empty at kDepthNone, and for 0 (not set), which has no colours.
std::string pv_sgr(std::uint8_t attr, int depth);
inline constexpr const char* kSgrReset = "\x1b[0m";

// The palette colour, as "#rrggbb", of a text-mode colour 0-15.
std::string pv_rgb(int colour);
int pv_fore(std::uint8_t attr);  // 0-15: colour and intensity
int pv_back(std::uint8_t attr);  // 0-7
bool pv_blinks(std::uint8_t attr);  // the blink bit, except in 0x80 (black on black without blink)

// A sample cell of kSwatchWidth characters as the screen shows the byte,
// drawn at `depth`. At kDepthNone: the same width of blanks.
inline constexpr int kSwatchWidth = 6;
std::string pv_swatch(std::uint8_t attr, int depth);

// ---- Contrast ----
//
// The WCAG 2 contrast ratio of an attribute's foreground and background as
// the 16-colour palette draws them: (L1 + 0.05) / (L2 + 0.05), L1 and L2 the
// relative luminances of the lighter and the darker colour, where
// L = 0.2126 R + 0.7152 G + 0.0722 B over the linear channels
// (c = v / 255; c / 12.92 when c <= 0.03928, else ((c + 0.055) / 1.055)^2.4).
// From 1 (the same colour) to 21 (white on black). Blink is left out: a
// blinking cell is as readable as a steady one while it shows.
double pv_contrast(std::uint8_t attr);

// Below this ratio text is hard to read (the WCAG 2 floor for large text).
inline constexpr double kPvHardToRead = 3.0;

// How readable an attribute is, worst last.
inline constexpr int kPvReadable = 0;
inline constexpr int kPvHard = 1;       // contrast below kPvHardToRead
inline constexpr int kPvInvisible = 2;  // foreground and background the same colour
int pv_legibility(std::uint8_t attr);

// The ratio as "4.6:1": cut to one decimal, never rounded up (2.96 is
// "2.9:1", as it is below 3), a trailing ".0" left out ("21:1").
std::string pv_ratio_text(double ratio);

// The WCAG 2 level of the ratio (not cut): "AAA" from 7, "AA" from 4.5,
// "AA large" from 3 (large text only), "fail" below; "invisible" when the
// foreground is the background colour.
std::string pv_level(std::uint8_t attr);

// The ratio and its level: "10.2:1 AAA", "4.6:1 AA", "2.9:1 fail", "1:1 invisible".
std::string pv_contrast_text(std::uint8_t attr);

// The mark alone, for scripts: "ok", "hard" or "invisible".
std::string pv_legibility_word(std::uint8_t attr);

// ---- The file ----

using pv_name = std::array<std::uint8_t, 4>;

// A panel as the walk finds it.
struct pv_panel {
  pv_name name{};
  std::uint8_t kind = 0;             // index record byte 0; 0 when the record is empty
  bool recoloured = false;           // kind "p" or "s": the walk recolours it
  std::string walk_stops;            // vxcustom's message when the walk cannot read a record of it
  int attr_records = 0;              // the run from "a" up to the first missing letter
  std::int32_t attr_bytes = 0;
  bool scroll_flag = false;          // control byte 9 is 0xFF: scrollbar records are read
  int scroll_records = 0;            // the run from 0 up to the first missing byte
  int groups = 0;                    // group records 55 .. 110 the walk reaches (no gap before them)
  std::vector<int> groups_beyond;    // group records in 55 .. 110 after the first gap
  std::int32_t stored = 0;           // bytes its records take in data blocks, length words included
};

struct pv_file {
  std::string path;
  std::vector<std::uint8_t> image;
  std::vector<pt_record> records;                   // key order
  std::map<pt_key, std::int32_t> stored;            // stored size of each record
  std::int32_t blocks = 0;
  std::int32_t index_blocks = 0;
  bool has_start = false;                           // the start record "ii" + four 0 bytes
  std::vector<pv_panel> panels;                     // the walk's panel list, in key order
};

// Reads `path`, verifies it and reads its records. kPvOk; kPvCannotRead;
// kPvDamaged with the verifier's sentences in *problems (or the reason in
// *error when a record cannot be read).
std::int16_t pv_open(const char* path, pv_file* f, std::vector<std::string>* problems, std::string* error);

// A panel name as text: printable bytes as they are, others as \xHH.
std::string pv_name_text(const pv_name& name);

// ---- What the subcommands print ----

inline constexpr int kFormatTable = 0;  // aligned columns for people
inline constexpr int kFormatTsv = 1;    // tab-separated, one header line, for scripts
inline constexpr int kFormatJson = 2;   // one JSON document, for scripts

// ---- JSON ----
//
// check, list, palette and preview write one document whatever the number
// of files: {"files": [ FILE, ... ]}, an object per file named on the
// command line, in order. Each starts with "file" (its name) and "status":
// "ok", "damaged", "unreadable" or, for preview, "stops" (vxcustom would
// stop on it); a file that is not "ok" has "error" (the message naming the
// file and what is wrong, as standard error gives it, without "vxpanel: ")
// and, when the verifier found them, "problems". The keys of rows are the TSV's column names; numbers are JSON
// numbers, attribute values (0x1e) included.

// The document of the files' objects, as text ending in a newline. A byte
// of a file name (or of any text) that is not UTF-8 is written as U+FFFD.
std::string pv_json_document(const nlohmann::ordered_json& files);

// check: "blocks", "index-blocks", "records", "panels" (numbers) and
// "notes" (the summary's notes, one string each).
void pv_check_json(const pv_file& f, nlohmann::ordered_json* out);
// list: "panels", the rows of the TSV form.
void pv_list_json(const pv_file& f, nlohmann::ordered_json* out);
// palette: "values", the rows of the TSV form.
void pv_palette_json(const pv_file& f, nlohmann::ordered_json* out);

// "ok: B blocks, I index blocks, R records, P panels".
std::string pv_summary(const pv_file& f);

// The table of panels; in TSV every row (the header too) starts with a
// "file" column holding f.path.
std::string pv_list_text(const pv_file& f, int format);

// Occurrences of one attribute value at the positions the walk visits.
struct pv_uses {
  std::int32_t attr = 0;     // attribute records
  std::int32_t control = 0;  // control bytes, the nibble of byte 201 included
  std::int32_t scroll = 0;   // scrollbar records
  std::int32_t fields = 0;   // field-table entries
  std::int32_t total() const { return attr + control + scroll + fields; }
};
std::map<std::uint8_t, pv_uses> pv_palette(const pv_file& f);
// The palette with each value's contrast; in TSV every row starts with a
// "file" column, as for the list.
std::string pv_palette_text(const pv_file& f, int format, int depth);

// ---- Preview ----

// One attribute the rules change, and in how many bytes.
struct pv_change {
  std::uint8_t before;
  std::uint8_t after;
  std::int32_t bytes;
  std::map<pv_name, std::int32_t> per_panel;  // of `bytes`, those in records of each listed panel
};

// What one rule of the list does in this file. A byte is taken by the first
// rule that matches it (the rules after it never see it); the rule then
// changes it or leaves it as it was.
struct pv_rule {
  std::string from;
  std::string to;
  std::int32_t bytes = 0;            // attribute bytes it changes
  std::int32_t taken = 0;            // attribute bytes it takes, changed or not
  bool matches = false;              // its from-spec matches an attribute of the file
  std::vector<int> taken_by;         // when it takes none: the earlier rules (from 1) that take what it matches
  // The to-spec it asks for and the value stored, where that value reads
  // back as another attribute spec (black on black with blink is stored as 0x80, "bnnb").
  std::vector<std::pair<std::string, std::uint8_t>> reads_back;
};

// What vxcustom did when run with rules on a private copy of a file.
struct pv_run {
  int status = 0;                     // its exit status
  std::vector<std::string> finished;  // the panels it recoloured, in order, as it printed their names (pv_name_text's form)
  std::string stopped_at;             // the panel that failed (pv_name_text), when the run ended at one
  std::string message;                // what it printed besides the names: "Error reading attribute record"
  std::vector<std::string> reasons;   // what it said on standard error, less the copy's name: "a value in a block is out of its bounds"
};

// Runs vxcustom with the rules (argv[2] ..) on a private copy of `image`,
// which may be damaged: kPvOk with *out, or kPvRunFailed with *error when no
// copy can be made. When it stops at a panel, the panels of out->finished
// are those it commits to the file before it stops.
std::int16_t pv_try_rules(const std::vector<std::uint8_t>& image, int argc, const char* const* argv, pv_run* out,
                          std::string* error);

// The run in words: "vxcustom would recolour and write panels CUST and HELP,
// then stop at panel MAIN: "Error reading attribute record" (...) (exit status 1)".
std::string pv_run_text(const pv_run& r);

struct pv_preview {
  std::vector<pv_change> changes;              // by before value
  std::vector<pv_rule> rules;                  // in command-line order
  std::int32_t unruled_bytes = 0;              // changed attribute bytes no rule changes: unset cells of rewritten records
  std::int32_t location_bytes = 0;             // control bytes 181/182 that follow a moved record
  std::int32_t other_bytes = 0;                // any other changed byte
  std::map<pv_name, std::int32_t> per_panel;   // every panel of the list; bytes changed in its records
  std::int32_t unowned_bytes = 0;              // changed bytes in records of no listed panel
  std::int32_t total = 0;
  std::vector<pt_record> after;                // the copy's records after the run, in key order
  pv_run run;                                  // vxcustom's run on the copy
};

// Whether vxcustom would refuse the file at `path` when it opens it, before
// any panel, for a reason the private copy does not share (more than one
// name, no write permission, a journal name too long): true with *run as
// that run would end.
bool pv_refused_for_update(const std::string& path, pv_run* run);

// Runs vxcustom with the rules (argv[2] ..) on a private copy of f's file
// and compares every record. kPvOk, or kPvRunFailed with *error (the run in
// words, pv_run_text, when vxcustom stopped or would refuse the file,
// pv_refused_for_update; out->run says what it did). The file itself is
// never written.
std::int16_t pv_run_preview(const pv_file& f, int argc, const char* const* argv, pv_preview* out, std::string* error);

// The preview for people or scripts: first each rule with the bytes it
// changes and a note when it changes none (it matches nothing, or only what
// earlier rules take) or stores a value that reads back as another attribute spec.
// The table form ends with a note on
// every change to an attribute that is less readable than the one it
// replaces (hard to read or invisible), with its bytes in each panel.
std::string pv_preview_text(const pv_file& f, const pv_preview& p, int format, int depth);

// preview: "rules" (rule, from, to, bytes), "changes" (the columns of the
// TSV's change rows), "location", "other", "panels" (panel, bytes),
// "unowned" and "total".
void pv_preview_json(const pv_file& f, const pv_preview& p, nlohmann::ordered_json* out);

// What vxcustom did, for the object of a file it would stop on or that is
// damaged: {"status": N, "finished": [panels], "stopped-at": panel or null,
// "message": text, "reasons": [texts]}.
void pv_run_json(const pv_run& r, nlohmann::ordered_json* out);

// ---- Show ----
//
// A picture of each panel: every attribute record as a grid of cells, rows
// of `width` cells (the last row short when the record's length is not a
// multiple of it), each cell drawn in its attribute's foreground on its
// background with the letter of its foreground colour as its glyph (a
// capital for the bright colours); a cell whose byte is 0 (not set) is a
// dot, drawn apart from black on black. Under the grids: the panel's other
// attribute bytes (control, scrollbar, field table) with their places, and
// the attributes it uses with their contrast. With rules the picture is
// drawn before and after them, the after-picture from the records of the
// real run on a private copy (pv_run_preview), so it is what vxcustom
// writes.

inline constexpr int kShowText = 0;  // for a terminal
inline constexpr int kShowHtml = 1;  // one self-contained HTML page
inline constexpr int kShowWidth = 80;       // cells a row: a text-mode screen
inline constexpr int kShowMaxWidth = 1000;

struct pv_show_options {
  std::vector<std::string> panels;  // names to draw, as pv_name_text writes them; empty: every panel
  int width = kShowWidth;
  int format = kShowText;
  int depth = kDepthNone;           // text: the colours of the cells; kDepthNone draws letters only
  int columns = kShowWidth;         // text: the terminal's width; before and after side by side when both fit
};

// The picture of f's panels (argc <= 2: no rules; else the rules of
// argv[2] ..) in *out. kPvOk; kPvRunFailed with *error as pv_run_preview
// gives it; kPvNoPanel with *error when a name of o.panels is no panel of
// the file.
std::int16_t pv_show(const pv_file& f, int argc, const char* const* argv, const pv_show_options& o, std::string* out,
                     std::string* error);

// ---- Suggest ----
//
// Rules that make every attribute the file uses (at the places vxcustom
// recolours) readable: a contrast of at least a ratio. Each rule maps one
// exact attribute spec to the nearest one that reaches the ratio: the fewest
// positions of the attribute spec changed; among those the background kept where possible,
// then the intensity toggled rather than the foreground colour changed, then
// the highest contrast. Blink is kept, and a foreground is never the
// background. The unset value 0 is seen as "bnnb", as the rules see it (and
// as vxcustom stores it in a record it rewrites): one rule covers both.

inline constexpr double kSuggestRatio = 4.5;  // WCAG AA for text

struct pv_suggestion {
  std::uint8_t from = 0;     // its value (0x80 for bnnb, which takes the unset cells too)
  std::uint8_t to = 0;       // when found
  bool found = false;        // false: no attribute reaches the ratio (see why)
  std::string why;
  std::int32_t bytes = 0;    // bytes of `from` (and of 0 for bnnb)
  std::int32_t unset = 0;    // of those, bytes of 0
};

std::vector<pv_suggestion> pv_suggest(const pv_file& f, double ratio);

inline constexpr int kSuggestText = 0;   // each rule explained
inline constexpr int kSuggestRules = 1;  // the rule words on one line, for vxcustom FILE $(...)
std::string pv_suggest_text(const pv_file& f, double ratio, const std::vector<pv_suggestion>& s, int form, int depth);
