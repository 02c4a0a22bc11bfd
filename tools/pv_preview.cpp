// vxpanel preview: what given rules would change, found by running vxcustom
// itself on a private copy of the file and comparing every record.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "customize/attr.h"
#include "customize/driver.h"
#include "customize/panel_layout.h"
#include "recmgr/pf.h"
#include "tools/pv_file.h"

using namespace pv;

static_assert(sizeof(pv_name) == kPanelNameLength, "a panel name as vxcustom keeps it");

namespace {

using namespace panel;

// The table-record layout as pt_add_bytes gives it: count byte, width byte,
// then entries of an id word and `width` bytes.
constexpr std::size_t kTableHeadBytes = 2;
constexpr std::size_t kEntryIdBytes = 2;

// A private copy of a file's bytes that the record manager can open by
// path, gone with the copy (see pf_private_copy).
class PrivateCopy {
 public:
  explicit PrivateCopy(const std::vector<std::uint8_t>& bytes) {
    int err = 0;
    fd_ = pf_private_copy(bytes, &path_, &err);
  }
  ~PrivateCopy() {
    if (fd_ >= 0) pf_private_drop(fd_, path_);
  }
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

// Runs vxcustom as its program does (signals caught) with standard output
// and standard error sent to unnamed files, and hands back what it printed
// on each.
int run_captured(const std::vector<const char*>& argv, std::string* printed, std::string* said) {
  int saved_out = -1;
  int out = -1;
  int saved_err = -1;
  int err = -1;
  if (!pf_capture_begin(1, &saved_out, &out)) return -1;
  if (!pf_capture_begin(2, &saved_err, &err)) {
    pf_capture_end(1, saved_out, out, printed);
    printed->clear();
    return -1;
  }
  const int status = vxcustom_main(static_cast<int>(argv.size()), argv.data());
  pf_capture_end(2, saved_err, err, said);
  pf_capture_end(1, saved_out, out, printed);
  return status;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Runs vxcustom with the rules of argv[2] .. on the copy, and says what it
// did: the panels it finished, as it keeps them (the names it prints end at
// a zero byte and may hold a newline); its messages, the lines after the
// banner longer than a name; and its lines on standard error, less the name
// of the copy, which give the reasons.
void run_on(const PrivateCopy& copy, int argc, const char* const* argv, pv_run* r) {
  *r = pv_run{};
  std::vector<const char*> args{"vxcustom", copy.path().c_str()};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  std::string printed;
  std::string said;
  r->status = run_captured(args, &printed, &said);
  constexpr std::size_t kBanner = 2;
  const std::vector<std::string> out = lines_of(printed);
  for (std::size_t i = kBanner; i < out.size(); ++i) {
    if (out[i].size() > static_cast<std::size_t>(kNameSize)) r->message += (r->message.empty() ? "" : "; ") + out[i];
  }
  for (const auto& name : vxcustom_recoloured_panels()) {
    pv_name n{};
    std::copy(name.begin(), name.end(), n.begin());
    r->finished.push_back(pv_name_text(n));
  }
  pv_name failed{};
  if (r->status != kExitOk && vxcustom_failed_panel(failed.data())) r->stopped_at = pv_name_text(failed);
  // "vxcustom: COPY: panel NAME: reason", or "vxcustom: COPY: reason".
  const std::string own = "vxcustom: " + copy.path() + ": ";
  const std::string at_panel = "panel ";
  for (std::string line : lines_of(said)) {
    if (line.rfind(own, 0) == 0) line.erase(0, own.size());
    if (!r->stopped_at.empty() && line.rfind(at_panel, 0) == 0) {
      const std::size_t colon = line.find(": ");
      if (colon != std::string::npos) line.erase(0, colon + 2);
    }
    r->reasons.push_back(line);
  }
}

// What kind of byte position `pos` of a record's bytes (pt_add_bytes) is.
enum class Where { kAttr, kNibble, kLocation, kOther };

Where where(const pt_record& r, std::size_t pos) {
  if (r.form == kPtTable) {
    if (pos < kTableHeadBytes) return Where::kOther;
    const std::size_t in_entry = (pos - kTableHeadBytes) % (kEntryIdBytes + r.width);
    return in_entry == kEntryIdBytes + kOffEntryAttr ? Where::kAttr : Where::kOther;
  }
  if (r.form != kPtPacked) return Where::kOther;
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

// Fills p->rules and p->unruled_bytes from p->changes: each changed byte
// is put to the first rule whose from-spec matches its old value, as
// recolour_attr finds it (each rule's table built alone); the palette says
// how many bytes each rule takes and whether it matches anything at all.
void rule_effects(const pv_file& f, int argc, const char* const* argv, pv_preview* p) {
  std::vector<RuleTable> tables;
  for (int i = 2; i + 1 < argc; i += 2) {
    const char* one[] = {"vxcustom", "", argv[i], argv[i + 1]};
    tables.emplace_back();
    build_rule_table(4, one, &tables.back());
    pv_rule r;
    r.from = argv[i];
    r.to = argv[i + 1];
    p->rules.push_back(r);
  }
  auto first = [&](std::uint8_t v) {
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (tables[i].matched[v] != 0) return static_cast<int>(i);
    }
    return -1;
  };
  const std::map<std::uint8_t, pv_uses> uses = pv_palette(f);
  for (const auto& [v, u] : uses) {
    const int taker = first(v);
    if (taker < 0) continue;
    pv_rule& r = p->rules[static_cast<std::size_t>(taker)];
    r.taken += u.total();
    // The spec the rule asks for: its to-spec over the byte's own (0 is seen as bnnb).
    std::string asked = v == kAttrUnset ? "bnnb" : pv_spec(v);
    for (std::size_t k = 0; k < asked.size(); ++k) {
      if (r.to[k] != '*') asked[k] = r.to[k];
    }
    const std::uint8_t stored = tables[static_cast<std::size_t>(taker)].value[v];
    const std::pair<std::string, std::uint8_t> seen{asked, stored};
    if (stored != kAttrUnset && pv_spec(stored) != asked &&
        std::find(r.reads_back.begin(), r.reads_back.end(), seen) == r.reads_back.end()) {
      r.reads_back.push_back(seen);
    }
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (tables[i].matched[v] == 0) continue;
      pv_rule& m = p->rules[i];
      m.matches = true;
      if (static_cast<int>(i) != taker && std::find(m.taken_by.begin(), m.taken_by.end(), taker + 1) == m.taken_by.end()) {
        m.taken_by.push_back(taker + 1);
      }
    }
  }
  for (pv_rule& r : p->rules) {
    std::sort(r.taken_by.begin(), r.taken_by.end());
    if (r.taken > 0) r.taken_by.clear();
  }
  for (const pv_change& c : p->changes) {
    const int taker = first(c.before);
    // An unset cell that a rule leaves unset is still stored as black on
    // black when its record is rewritten: that change is no rule's.
    const bool rewritten_unset = c.before == kAttrUnset && c.after == kAttrBlackOnBlack &&
                                 (taker < 0 || tables[static_cast<std::size_t>(taker)].value[kAttrUnset] == kAttrUnset);
    if (rewritten_unset || taker < 0) {
      p->unruled_bytes += c.bytes;
    } else {
      p->rules[static_cast<std::size_t>(taker)].bytes += c.bytes;
    }
  }
}

}  // namespace

std::int16_t pv_try_rules(const std::vector<std::uint8_t>& image, int argc, const char* const* argv, pv_run* out,
                          std::string* error) {
  *out = pv_run{};
  PrivateCopy copy(image);
  if (!copy.ok()) {
    *error = "cannot make a private copy of the file to try the rules on";
    return kPvRunFailed;
  }
  run_on(copy, argc, argv, out);
  return kPvOk;
}

std::string pv_run_text(const pv_run& r) {
  const std::string panels = (r.finished.size() == 1 ? "panel " : "panels ") + joined(r.finished);
  if (r.status == kExitOk) {
    if (r.finished.empty()) return "vxcustom would not stop on it, and would recolour no panel";
    return "vxcustom would not stop on it: it would recolour and write " + panels;
  }
  // Its message, then in parentheses its reasons and exit status.
  std::string why = r.message.empty() ? " (" : ": \"" + r.message + "\" (";
  for (const std::string& reason : r.reasons) why += reason + "; ";
  why += "exit status " + std::to_string(r.status) + ")";
  if (!r.stopped_at.empty()) {
    // The panels finished before a failed one are committed; its own changes are not.
    if (r.finished.empty()) return "vxcustom would stop at panel " + r.stopped_at + " before it writes any panel" + why;
    return "vxcustom would recolour and write " + panels + ", then stop at panel " + r.stopped_at + why;
  }
  return "vxcustom would stop on this file " +
         (r.finished.empty() ? std::string("before it writes any panel") : "after it finishes " + panels) + why;
}

bool pv_refused_for_update(const std::string& path, pv_run* run) {
  std::string why = pf_update_refusal(path.c_str());
  if (why.empty()) return false;
  *run = pv_run{};
  run->status = kExitFailed;
  run->message = panel::kMsgOpen;
  run->reasons.push_back(std::move(why));
  return true;
}

std::int16_t pv_run_preview(const pv_file& f, int argc, const char* const* argv, pv_preview* out, std::string* error) {
  *out = pv_preview{};
  if (!f.path.empty() && pv_refused_for_update(f.path, &out->run)) {
    *error = pv_run_text(out->run);
    return kPvRunFailed;
  }
  PrivateCopy copy(f.image);
  if (!copy.ok()) {
    *error = "cannot make a private copy of the file to try the rules on";
    return kPvRunFailed;
  }
  run_on(copy, argc, argv, &out->run);
  if (out->run.status != kExitOk) {
    *error = pv_run_text(out->run);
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

  std::map<pt_key, const pt_record*> was;
  std::map<pt_key, const pt_record*> now;
  for (const pt_record& r : f.records) was[r.key] = &r;
  for (const pt_record& r : after) now[r.key] = &r;
  std::set<pt_key> keys;
  for (const auto& [k, r] : was) keys.insert(k);
  for (const auto& [k, r] : now) keys.insert(k);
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
    const auto rest = static_cast<std::int32_t>(std::max(x.size(), y.size()) - common);
    out->other_bytes += rest;
    changed += rest;
    if (changed == 0) continue;
    const pv_name owner{k[0], k[1], k[2], k[3]};
    const auto it = out->per_panel.find(owner);
    const bool owned = it != out->per_panel.end();
    if (owned) {
      it->second += changed;
    } else {
      out->unowned_bytes += changed;
    }
    out->total += changed;
    for (const auto& [ba, n] : here) {
      pv_change& c = changes[ba];
      c.before = ba.first;
      c.after = ba.second;
      c.bytes += n;
      if (owned) c.per_panel[owner] += n;
    }
  }
  for (const auto& [ba, c] : changes) out->changes.push_back(c);
  rule_effects(f, argc, argv, out);
  now.clear();
  out->after = std::move(after);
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
    if (now <= pv_legibility(c.before)) continue;
    std::vector<std::string> where;
    std::int32_t elsewhere = c.bytes;
    for (const pv_panel& pn : f.panels) {
      const auto it = c.per_panel.find(pn.name);
      if (it == c.per_panel.end() || it->second == 0) continue;
      where.push_back(pv_name_text(pn.name) + " " + std::to_string(it->second));
      elsewhere -= it->second;
    }
    if (elsewhere > 0) where.push_back("other records " + std::to_string(elsewhere));
    s += "  " + value_text(c.before) + " \"" + pv_spec(c.before) + "\" -> " + value_text(c.after) + " \"" +
         pv_spec(c.after) + "\"  " + pv_looks(c.after) + ", " + pv_contrast_text(c.after) + ": " +
         plural(c.bytes, "byte", "bytes") + " (" +
         joined(where) + ")\n";
  }
  if (s.empty()) return s;
  return "\nnote: these rules make text hard to read (contrast below 3:1, level fail) or invisible:\n" + s;
}

// The columns of a change for scripts (TSV rows after "change", JSON
// objects), and what each holds (json_rows).
constexpr const char* kChangeColumns[] = {"before", "before-att", "after", "after-att",
                                          "bytes",  "contrast",   "legibility", "level"};
constexpr const char* kChangeKinds = "xsxsinss";

std::vector<std::string> change_cells(const pv_change& c) {
  return {value_text(c.before), tsv_spec(c.before),     value_text(c.after),       tsv_spec(c.after),
          std::to_string(c.bytes), ratio_number(c.after), pv_legibility_word(c.after), pv_level(c.after)};
}

// The rules, numbered, each with the bytes it changes and what to know of it.
std::string rule_lines(const pv_preview& p) {
  std::vector<std::vector<std::string>> rows;
  for (std::size_t i = 0; i < p.rules.size(); ++i) {
    const pv_rule& r = p.rules[i];
    std::vector<std::string> notes;
    if (r.bytes == 0) {
      if (!r.matches) {
        notes.emplace_back("changes nothing: it matches no attribute in this file");
      } else if (r.taken == 0) {
        std::vector<std::string> by;
        for (const int n : r.taken_by) by.push_back(std::to_string(n));
        notes.push_back("changes nothing: every attribute it matches is taken first by rule" +
                        std::string(by.size() == 1 ? " " : "s ") + joined(by));
      } else {
        notes.emplace_back("changes nothing: the attributes it matches are already as it makes them");
      }
    }
    for (const auto& [asked, stored] : r.reads_back) {
      notes.push_back("\"" + asked + "\" is stored as " + value_text(stored) + ", which reads back as \"" +
                      pv_spec(stored) + "\"");
    }
    rows.push_back({std::to_string(i + 1), r.from + " -> " + r.to, std::to_string(r.bytes),
                    notes.empty() ? "" : notes.front()});
    for (std::size_t k = 1; k < notes.size(); ++k) rows.push_back({"", "", "", notes[k]});
  }
  std::string out = table(rows, {true, false, true, false}, kFormatTable, "  ");
  if (p.unruled_bytes > 0) {
    out += "  and " + plural(p.unruled_bytes, "byte", "bytes") +
           " that no rule changes: unset cells (0x00) of rewritten attribute records become 0x80\n";
  }
  return out;
}

}  // namespace

std::string pv_preview_text(const pv_file& f, const pv_preview& p, int format, int depth) {
  const bool swatch = depth != kDepthNone && format != kFormatTsv;
  auto spec_cell = [&](std::uint8_t v) {
    return format == kFormatTsv ? pv_spec(v) : "\"" + pv_spec(v) + "\"";
  };
  std::vector<std::vector<std::string>> rows;
  if (format == kFormatTsv) {
    // One header line, naming the columns of the widest rows (change); the
    // other kinds of row fill the first columns, as the manual says.
    rows.push_back({"kind"});
    for (const char* name : kChangeColumns) rows.back().emplace_back(name);
    for (std::size_t i = 0; i < p.rules.size(); ++i) {
      const pv_rule& r = p.rules[i];
      rows.push_back({"rule", std::to_string(i + 1), r.from, r.to, std::to_string(r.bytes)});
    }
    for (const pv_change& c : p.changes) {
      std::vector<std::string> row{"change"};
      for (std::string& cell : change_cells(c)) row.push_back(std::move(cell));
      rows.push_back(std::move(row));
    }
    rows.push_back({"location", std::to_string(p.location_bytes)});
    rows.push_back({"other", std::to_string(p.other_bytes)});
    for (const pv_panel& pn : f.panels) {
      const auto it = p.per_panel.find(pn.name);
      rows.push_back({"panel", pv_name_text(pn.name), std::to_string(it == p.per_panel.end() ? 0 : it->second)});
    }
    if (p.unowned_bytes != 0) rows.push_back({"unowned", std::to_string(p.unowned_bytes)});
    rows.push_back({"total", std::to_string(p.total)});
    return table(rows, {}, format);
  }

  std::string out = "rules, and the bytes each changes:\n" + rule_lines(p);
  if (p.changes.empty()) {
    out += "\nno attribute changes\n";
  } else {
    out += "\nattributes that change:\n";
    std::vector<std::string> head{"before"};
    if (swatch) head.emplace_back("");
    head.insert(head.end(), {"", "", "after"});
    if (swatch) head.emplace_back("");
    head.insert(head.end(), {"", "bytes", "contrast", "looks like now"});
    rows.push_back(head);
    for (const pv_change& c : p.changes) {
      std::vector<std::string> row{value_text(c.before)};
      if (swatch) row.push_back(pv_swatch(c.before, depth));
      row.insert(row.end(), {spec_cell(c.before), "->", value_text(c.after)});
      if (swatch) row.push_back(pv_swatch(c.after, depth));
      row.insert(row.end(), {spec_cell(c.after), std::to_string(c.bytes), pv_contrast_text(c.after), pv_looks(c.after)});
      rows.push_back(row);
    }
    std::vector<bool> right(rows.front().size(), false);
    right[right.size() - 3] = true;
    out += table(rows, right, format, "  ");
  }
  if (p.location_bytes > 0) {
    out += "and " + plural(p.location_bytes, "byte", "bytes") +
           " of control bytes 181 and 182, which keep the place of each changed panel's first attribute record\n";
  }
  if (p.other_bytes > 0) out += "and " + plural(p.other_bytes, "other byte", "other bytes") + "\n";

  out += "\nbytes that change, by panel:\n";
  rows.clear();
  for (const pv_panel& pn : f.panels) {
    const auto it = p.per_panel.find(pn.name);
    std::string why;
    if (!pn.recoloured) why = "kind " + kind_text(pn.kind) + ", left alone";
    rows.push_back({pv_name_text(pn.name), std::to_string(it == p.per_panel.end() ? 0 : it->second), why});
  }
  if (p.unowned_bytes != 0) rows.push_back({"(other records)", std::to_string(p.unowned_bytes), ""});
  rows.push_back({"total", std::to_string(p.total), ""});
  out += table(rows, {false, true, false}, format, "  ");
  out += legibility_note(f, p);
  return out;
}

void pv_preview_json(const pv_file& f, const pv_preview& p, nlohmann::ordered_json* out) {
  using json = nlohmann::ordered_json;
  *out = json_file(f.path, "ok");
  json rules = json::array();
  for (std::size_t i = 0; i < p.rules.size(); ++i) {
    const pv_rule& r = p.rules[i];
    rules.push_back({{"rule", i + 1}, {"from", r.from}, {"to", r.to}, {"bytes", r.bytes}});
  }
  (*out)["rules"] = std::move(rules);
  // The change rows under the TSV's header names.
  std::vector<std::vector<std::string>> changes{{std::begin(kChangeColumns), std::end(kChangeColumns)}};
  for (const pv_change& c : p.changes) changes.push_back(change_cells(c));
  (*out)["changes"] = json_rows(changes, kChangeKinds);
  (*out)["location"] = p.location_bytes;
  (*out)["other"] = p.other_bytes;
  json panels = json::array();
  for (const pv_panel& pn : f.panels) {
    const auto it = p.per_panel.find(pn.name);
    panels.push_back({{"panel", pv_name_text(pn.name)}, {"bytes", it == p.per_panel.end() ? 0 : it->second}});
  }
  (*out)["panels"] = std::move(panels);
  (*out)["unowned"] = p.unowned_bytes;
  (*out)["total"] = p.total;
}

void pv_run_json(const pv_run& r, nlohmann::ordered_json* out) {
  *out = nlohmann::ordered_json::object();
  (*out)["status"] = r.status;
  (*out)["finished"] = r.finished;
  (*out)["stopped-at"] = r.stopped_at.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.stopped_at);
  (*out)["message"] = r.message;
  (*out)["reasons"] = r.reasons;
}
