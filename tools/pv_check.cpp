// vxpanel check: the summary of a sound file.
#include "customize/panel_layout.h"
#include "tools/pv_file.h"

using namespace panel;
using namespace pv;

std::string pv_summary(const pv_file& f) {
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
