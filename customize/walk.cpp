// The panel walk: the panel list built from the index keys, the steps that
// recolour one panel, and the in-place recolouring of its field table.
//
// Every record is read whole into an area that holds the largest record the
// record manager stores, and every byte offset the walk uses is compared with
// the length the record was read with: a byte past a record's end is neither
// read nor changed, and nothing of an earlier record is ever taken for it.
#include "customize/walk.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "customize/attr.h"
#include "customize/panel_layout.h"
#include "recmgr/pf.h"

namespace {

using namespace panel;


using Name = std::array<std::uint8_t, kPanelNameLength>;
using Key = std::array<std::uint8_t, kPfKeySize>;

// One record read whole: room for the largest record, and the length it was
// read with. Every byte access is checked against that length.
struct RecordArea {
  std::array<std::uint8_t, kPfMaxRecord> bytes{};
  std::int16_t len = 0;
  std::int16_t used = 0;  // bytes past it are all 0

  bool has(std::int16_t off) const { return off >= 0 && off < len; }

  // Reads the record under key. Every byte past the record is 0 afterwards,
  // so that no byte of an earlier record survives in the area; only the bytes
  // an earlier record left there are cleared.
  std::int16_t read(std::int16_t handle, const Key& key) {
    len = 0;
    const std::int16_t r = pf_read(handle, bytes.data(), &len, key.data());
    if (r != kPfOk || len < 0 || len > kPfMaxRecord) {
      bytes.fill(0);
      len = 0;
      used = 0;
      return r;
    }
    if (used > len) std::memset(bytes.data() + len, 0, static_cast<std::size_t>(used - len));
    used = len;
    return r;
  }
  std::int16_t write(std::int16_t handle, const Key& key) const {
    return pf_write(handle, bytes.data(), len, key.data());
  }
};

// The panel list: the names of the index keys in key order, and whether the
// last build failed.
std::vector<Name> g_panels;
bool g_list_failed = false;

RecordArea g_index;
RecordArea g_control;
RecordArea g_scroll;

void say(const char* line) { std::puts(line); }

// One byte to standard output without the stream's lock: only this thread
// writes there.
int put_byte(std::uint8_t c) {
#ifdef _WIN32
  return _putc_nolock(c, stdout);
#else
  return putc_unlocked(c, stdout);
#endif
}

// say for a panel's name, up to its first zero byte: the bytes and the
// newline as puts writes them, one by one (the standard's model of puts) and
// ending at the first that fails, without puts' lock and length count.
void say_name(const std::uint8_t* name) {
  for (int i = 0; i < kPanelNameLength && name[i] != 0; ++i) {
    if (put_byte(name[i]) == EOF) return;
  }
  put_byte('\n');
}

// The record manager's result at the step where the last panel failed.
std::int16_t g_failure = kPfOk;

// A step of the panel failed with the record manager's result rc: its
// message is printed, and the result kept for panel_failure.
std::int16_t step_failed(const char* message, std::int16_t rc) {
  say(message);
  g_failure = rc;
  return kPanelFailed;
}

// The list from the index keys that follow "ii" + four zero bytes, up to the
// first key that does not begin with "ii", the end of the index, or a name
// whose first byte is 0 (which ends the list as an empty entry would).
void build_panel_list(std::int16_t handle) {
  g_panels.clear();
  g_list_failed = false;
  Key key = kStartKey;
  std::int16_t ibuf = -1;
  std::int16_t offset = -1;
  for (;;) {
    std::int16_t len = -1;  // keys only: no data block is read
    const std::int16_t r = pf_next(handle, g_index.bytes.data(), &len, key.data(), &ibuf, &offset);
    if (r == kPfNotThere) return;
    if (r != kPfOk) {
      say(kMsgNextIndex);
      g_panels.clear();
      g_list_failed = true;
      return;
    }
    if (key[0] != kIndexTag || key[1] != kIndexTag) return;
    if (key[2] == 0) return;
    g_panels.push_back({key[2], key[3], key[4], key[5]});
  }
}

// What recolour_attr does to one byte, from the rules' table: rewrites it
// and gives true when a rule matched, leaves it and gives false otherwise.
bool recolour_byte(const RuleTable& rules, std::uint8_t* b) {
  if (rules.matched[*b] == 0) return false;
  *b = rules.value[*b];
  return true;
}

// Applies the rules to byte `off` of the area when it lies inside the record
// and is set (non-zero). True when a rule matched.
bool recolour_set_byte(RecordArea& a, std::int16_t off, const RuleTable& rules) {
  if (!a.has(off) || a.bytes[off] == kAttrUnset) return false;
  return recolour_byte(rules, &a.bytes[off]);
}

// The 4-bit attribute in the low nibble of control byte 201, when its high
// nibble is all ones; the high nibble stays all ones.
bool recolour_nibble(RecordArea& c, const RuleTable& rules) {
  if (!c.has(kOffNibbleAttr)) return false;
  std::uint8_t& b = c.bytes[kOffNibbleAttr];
  if ((b & kNibbleTag) != kNibbleTag) return false;
  std::uint8_t t = b & kNibbleMask;
  if (!recolour_byte(rules, &t)) return false;
  b = static_cast<std::uint8_t>(t | kNibbleTag);
  return true;
}

// The rules' table as attribute records are recoloured with it: an unset
// byte (0) is first made black on black, so it maps as 0x80 does.
struct AttrMap {
  std::uint8_t value[kByteValues];
  std::uint8_t matched[kByteValues];
};

AttrMap attr_map(const RuleTable& rules) {
  AttrMap m{};
  std::memcpy(m.value, rules.value, sizeof m.value);
  std::memcpy(m.matched, rules.matched, sizeof m.matched);
  m.value[kAttrUnset] = rules.value[kAttrBlackOnBlack];
  m.matched[kAttrUnset] = rules.matched[kAttrBlackOnBlack];
  return m;
}

// The attribute records N + "a" + letter, from letter "a" on up to the first
// key that is not there: each is recoloured in its stored packed form
// (pf_mapwrite), which is written back when a rule matched one of its bytes,
// with the same results as reading the record whole, mapping every byte and
// writing it. *changed is set when one was written. Returns 0, or
// kPanelFailed after printing a message.
std::int16_t recolour_attr_records(std::int16_t handle, const std::uint8_t* name, const AttrMap& map,
                                   bool* changed) {
  static std::array<std::uint8_t, kPfMaxRecord + 1> scratch;
  std::uint8_t s = kFirstAttrLetter;
  do {
    const Key key = attr_key(name, s);
    std::int16_t matched = 0;
    std::int16_t written = kPfOk;
    const std::int16_t r = pf_mapwrite(handle, key.data(), map.value, map.matched, scratch.data(), &matched, &written);
    if (r == kPfNotThere) return 0;
    if (r != kPfOk) return step_failed(kMsgReadAttr, r);
    if (matched != 0) {
      *changed = true;
      if (written != kPfOk) return step_failed(kMsgUpdateAttr, written);
    }
    ++s;
  } while (s != kFirstAttrLetter);
  return 0;
}

// Steps through a run of records N + tag + s, s = first, first + 1, ...
// (wrapping after 0xFF, each key visited once). `each` handles a record just
// read; the run ends at the first key that is not there. Returns 0, or
// kPanelFailed after printing a message.
template <typename Each>
std::int16_t walk_run(std::int16_t handle, const std::uint8_t* name, std::uint8_t tag, std::uint8_t first,
                      RecordArea& area, const char* read_msg, Each each) {
  std::uint8_t s = first;
  do {
    const Key key = panel_key(name, tag, s);
    const std::int16_t r = area.read(handle, key);
    if (r == kPfNotThere) return 0;
    if (r != kPfOk) return step_failed(read_msg, r);
    if (each(key) != 0) return kPanelFailed;
    ++s;
  } while (s != first);
  return 0;
}

}  // namespace

std::int16_t get_panel_name(std::int16_t handle, std::int16_t n, std::uint8_t* name) {
  if (n == 0) build_panel_list(handle);
  if (n < 0 || static_cast<std::size_t>(n) >= g_panels.size()) return 1;
  const Name& p = g_panels[static_cast<std::size_t>(n)];
  for (int i = 0; i < kPanelNameLength; ++i) name[i] = p[static_cast<std::size_t>(i)];
  return 0;
}

bool panel_list_failed() { return g_list_failed; }

std::int16_t panel_failure() { return g_failure; }

namespace {

// recolour_field_tables with the rules' table already at hand: recolour_panel
// works it out once for all its steps.
std::int16_t field_tables(std::int16_t handle, const std::uint8_t* name, const RuleTable& rules) {
  std::int16_t result = 1;
  Key key = panel_key(name, 0, 0);
  pf_request req{};
  req.handle = handle;
  req.mode = 'a';
  req.kind = 'n';
  req.dest = nullptr;
  req.id = 0;
  req.pin = 'n';

  const std::int16_t group_size = static_cast<std::int16_t>((pf_block_size() / 2) / kFieldWidth);
  if (group_size <= 0) return 0;
  // The group records are looked up in ascending key order, each usually the
  // index entry after the last.
  pf_cursor cursor{};
  // The block the walk last marked changed. A changed buffer is never given
  // to another block and nothing in the walk writes one out, so until the
  // panel's flush that block stays marked: it is not marked again.
  std::int16_t marked_block = -1;

  // The group that holds field f, found from its id, names the record. A
  // group holds group_size ids, so the field group_size ids on is in the
  // next group: the first field's group is asked for, the others counted on.
  put_le16(&key[kOffKeyTail], static_cast<std::int16_t>(kFirstField));
  std::int16_t first_group = 0;
  pf_group(key.data(), kFieldWidth, &first_group);
  auto group = static_cast<std::uint16_t>(first_group);
  key = group_key(name, group);

  for (std::int32_t f = kFirstField; f < kFieldLimit; f += group_size, ++group) {
    put_be16(&key[kOffKeyTail], group);

    req.data = nullptr;
    req.room = 0;
    // A missing group record ends the walk. So does a packed one, refused
    // here (there is no destination to expand it into).
    if (pf_access_next(&req, &cursor, key.data()) != kPfOk || req.data == nullptr) {
      return pf_ioerror(handle) != 0 ? kFieldReadError : 0;
    }
    const std::int16_t block = req.block_no;

    // The record starts kTableHead bytes before the address given (its length
    // word, count byte and width byte), inside the block; room ends at the
    // record's end.
    if (req.room < 0) return 0;
    const std::uint8_t* rec = req.data - kTableHead;
    if (get_le16(rec) != 0 || rec[kTableWidth] != kFieldWidth) return 0;
    const std::int32_t n = rec[kTableCount];
    if (n * kFieldEntry > req.room) return 0;

    bool marked = block == marked_block;
    for (std::int32_t e = 0; e < n; ++e) {
      std::uint8_t* d = req.data + kEntryIdSize + kFieldEntry * e;
      if (d[kOffEntryKind] != kEntryKindAttrA && d[kOffEntryKind] != kEntryKindAttrB) continue;
      if (d[kOffEntryAttr] == kAttrUnset) continue;
      std::uint8_t attr = d[kOffEntryAttr];
      if (!recolour_byte(rules, &attr)) continue;
      // Marked changed before the first change, so that the panel's flush
      // writes the block; a block no buffer holds ends the walk unchanged.
      if (!marked && pf_mark_changed(handle, block) != kPfOk) return 0;
      marked = true;
      marked_block = block;
      d[kOffEntryAttr] = attr;
      result = 0;
    }
  }
  return result;
}

}  // namespace

std::int16_t recolour_field_tables(std::int16_t handle, const std::uint8_t* name, int argc,
                                   const char* const* argv) {
  return field_tables(handle, name, rule_table(argc, argv));
}

// A call of its own, once a panel: inlined into the driver's loop (as the
// link-time optimiser chose to once the loop grew shorter), the whole run
// took 0.7 % more instructions on the largest file.
[[gnu::noinline]] std::int16_t recolour_panel(std::int16_t handle, int argc, const char* const* argv,
                                              const std::uint8_t* name) {
  // 1. Index record: its kind letter decides whether the panel is recoloured.
  if (const std::int16_t rc = g_index.read(handle, index_key(name)); rc != kPfOk) return step_failed(kMsgIndex, rc);
  if (!g_index.has(kOffKind)) return kPanelLeftAlone;
  const std::uint8_t kind = g_index.bytes[kOffKind];
  if (kind != kKindPanel && kind != kKindSubpanel) return kPanelLeftAlone;

  // 2. Control record.
  const Key control = control_key(name);
  if (const std::int16_t rc = g_control.read(handle, control); rc != kPfOk) return step_failed(kMsgControl, rc);

  // The rules worked out for every byte value, once for the run.
  const RuleTable& rules = rule_table(argc, argv);

  // 3.-4. Attribute records: every byte is an attribute; unset bytes are
  // stored as black on black before the rules see them.
  bool changed = false;
  std::int16_t r = recolour_attr_records(handle, name, attr_map(rules), &changed);
  if (r != 0) return r;

  // 5. Rewriting may have moved the first attribute record: keep the control
  // record's copy of its location current.
  if (changed) {
    std::int16_t block = -1;
    std::int16_t slot = -1;
    if (const std::int16_t rc = pf_locate(handle, &block, &slot, attr_key(name, kFirstAttrLetter).data());
        rc != kPfOk) {
      return step_failed(kMsgRereadAttr, rc);
    }
    if (g_control.has(kOffFirstAttrBlock)) {
      g_control.bytes[kOffFirstAttrBlock] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(block) & 0xFF);
    }
    if (g_control.has(kOffFirstAttrSlot)) {
      g_control.bytes[kOffFirstAttrSlot] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(slot) & 0xFF);
    }
  }

  // 6. Control attribute bytes.
  for (const std::int16_t off : kControlAttrs) {
    if (recolour_set_byte(g_control, off, rules)) changed = true;
  }

  // 7. Field tables. A group record that is missing or damaged ends them
  // quietly; one the file could not give fails the panel.
  const std::int16_t tables = field_tables(handle, name, rules);
  if (tables == kFieldReadError) return step_failed(kMsgReadField, kPfReadNoData);
  if (tables == 0) changed = true;

  // 8. The 4-bit attribute of control byte 201.
  if (recolour_nibble(g_control, rules)) changed = true;

  // 9. Scrollbar records; zero bytes are passed to the rules as they are.
  if (g_control.has(kOffHasScrollbars) && g_control.bytes[kOffHasScrollbars] == kHasScrollbars) {
    r = walk_run(handle, name, kScrollTag, kFirstScrollByte, g_scroll, kMsgReadScroll, [&](const Key& key) {
      bool rec_changed = false;
      for (const ScrollHalf& half : kScrollHalves) {
        if (!g_scroll.has(half.flag) || g_scroll.bytes[half.flag] == kHalfUnused) continue;
        for (const std::int16_t off : half.attrs) {
          if (g_scroll.has(off) && recolour_byte(rules, &g_scroll.bytes[off])) rec_changed = true;
        }
      }
      if (!rec_changed) return 0;
      if (const std::int16_t rc = g_scroll.write(handle, key); rc != kPfOk) {
        step_failed(kMsgUpdateScroll, rc);
        return 1;
      }
      changed = true;
      return 0;
    });
    if (r != 0) return r;
  }

  // 10. Write back and flush once per changed panel.
  if (changed) {
    if (const std::int16_t rc = g_control.write(handle, control); rc != kPfOk) return step_failed(kMsgUpdateControl, rc);
    if (const std::int16_t rc = pf_flush(handle); rc != kPfOk) return step_failed(kMsgFlush, rc);
  }

  // 11. The panel's name, up to its first zero byte.
  say_name(name);
  return kPanelRecoloured;
}
