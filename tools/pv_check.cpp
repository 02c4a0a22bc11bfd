// vxpanel check: the summary of a sound file.
#include <nlohmann/json.hpp>

#include "customize/panel_layout.h"
#include "tools/pv_file.h"

using namespace panel;
using namespace pv;

namespace {

// The notes under the summary line.
std::vector<std::string> check_notes(const pv_file& f) {
  std::int32_t index_records = 0;
  for (const pt_record& r : f.records) {
    // The third key byte is the first byte of the panel name. It is zero in the start record,
    // which names no panel and so is not counted.
    if (r.key[0] == kIndexTag && r.key[1] == kIndexTag && r.key[2] != 0) ++index_records;
  }
  std::vector<std::string> notes;
  // Without a start record build_panels leaves f.panels empty, so the count comes from the keys:
  // three index records give 0 panels in the summary and 3 in this note. An empty index gets no
  // note.
  if (!f.has_start && index_records > 0) {
    notes.push_back("there is no start record (key \"ii\" and four zero bytes), so vxcustom finds none of the " +
                    plural(index_records, "panel", "panels") + " of the index");
  }
  return notes;
}

}  // namespace

// Writes "ok" unconditionally, so call it only after pv_open has returned kPvOk.
std::string pv_summary(const pv_file& f) {
  std::string s = "ok: " + plural(f.blocks, "block", "blocks") + ", " +
                  plural(f.index_blocks, "index block", "index blocks") + ", " +
                  plural(static_cast<std::int64_t>(f.records.size()), "record", "records") + ", " +
                  plural(static_cast<std::int64_t>(f.panels.size()), "panel", "panels") + "\n";
  for (const std::string& n : check_notes(f)) s += "note: " + n + "\n";
  return s;
}

// Replaces whatever *out held. "notes" is present even without notes, as an empty array.
void pv_check_json(const pv_file& f, nlohmann::ordered_json* out) {
  *out = json_file(f.path, "ok");
  (*out)["blocks"] = f.blocks;
  (*out)["index-blocks"] = f.index_blocks;
  (*out)["records"] = f.records.size();
  (*out)["panels"] = f.panels.size();
  (*out)["notes"] = check_notes(f);
}
