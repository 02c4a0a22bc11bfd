// What the vxpanel commands that look at a file (check, list, palette and
// preview, one file each) share: the read-only view of the file, worked out
// into the panels the walk visits (pv_file.cpp), and the text helpers of
// their tables and notes (pv_text.cpp). Internal to those commands; what
// they offer is declared in tools/panel_view.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/panel_view.h"

namespace pv {

// ---- The view of the file (pv_file.cpp) ----

// The first and last group record the field-table walk visits
// (f = 1001, 1019, ... while f < 2001).
int first_group();
int last_group();

// An attribute byte of a panel outside its attribute records, at a place
// the walk visits: a control byte, a scrollbar byte of a half in use, or a
// field-table entry's attribute.
struct place {
  std::string label;      // "control byte 11", "scrollbar 0 byte 31", "field 1001"
  pt_key key{};           // its record
  int entry = -1;         // table records: the entry's index; -1 for the record's bytes
  std::size_t offset = 0; // in the record's bytes, or in the entry's data
  bool nibble = false;    // the low nibble only (control byte 201)
};

// Works out f->panels from f->records and f->stored, as the walk finds them;
// with `uses`, adds every attribute byte the walk visits, up to the step at
// which vxcustom would stop; with `places`, one list per panel (of
// f->panels, in order) of the set attribute bytes outside its attribute
// records, at the places the walk visits whether or not it recolours the
// panel.
void build_panels(pv_file* f, std::map<std::uint8_t, pv_uses>* uses,
                  std::vector<std::vector<place>>* places = nullptr);

// ---- Text (pv_text.cpp) ----

std::string hex2(std::uint8_t v);         // "1e"
std::string value_text(std::uint8_t v);   // "0x1e"

// A cell of a TSV row, or a file name in a heading: tab, newline, carriage
// return and backslash as \t \n \r and \\, so that a row stays one line,
// and any other control character as \xHH, so that none reaches a terminal.
std::string tsv_cell(const std::string& cell);

// Rows of cells as aligned columns (two spaces apart; `right` says which
// columns are numbers) or as tab-separated lines. The last column is never padded.
std::string table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right, int format,
                  const std::string& indent = "");

std::string plural(std::int64_t n, const char* one, const char* many);  // "1 panel", "2 panels"
std::string joined(const std::vector<std::string>& items);               // "a, b and c"
std::string kind_text(std::uint8_t k);                                   // a panel's kind letter, "-" for none

// The notes under a list or palette: what the walk leaves out or stops at.
std::string walk_notes(const pv_file& f, bool with_groups);

// The rows with a first column "file" (header) and the file's path (every
// other row), for TSV that holds many files' rows.
std::vector<std::vector<std::string>> with_file_column(const pv_file& f, std::vector<std::vector<std::string>> rows);

// The attribute spec of a value in a TSV cell: "-" for an unset value.
std::string tsv_spec(std::uint8_t v);

// The contrast ratio as a number for scripts: "10.2".
std::string ratio_number(std::uint8_t attr);

// ---- JSON (pv_text.cpp) ----

// The rows of a TSV table (header first, cells not yet escaped) as JSON
// objects keyed by the header's names. kinds[i] says what column i holds:
// 's' text, 'i' a whole number, 'x' a value written "0x1e" (given as the
// number), 'n' a number with a fraction ("10.2"). A cell that does not read
// as its kind stays text.
nlohmann::ordered_json json_rows(const std::vector<std::vector<std::string>>& rows, const std::string& kinds);

// The start of a file's object in a document: {"file": path, "status": status}.
nlohmann::ordered_json json_file(const std::string& path, const char* status);

}  // namespace pv