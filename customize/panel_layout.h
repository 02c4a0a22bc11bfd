// What a panel's records hold and under which keys: the keys built from a
// panel's 4-byte name, the offsets of the attribute bytes in each kind of
// record, the field-table layout, and the messages of the panel steps. The
// walk that recolours a panel and the tools that show what it would do read
// them from here, so they visit the same bytes.
#pragma once

#include <array>
#include <cstdint>

#include "common/ut.h"

namespace panel {

// ---- Keys ----
//
// A panel's records are keyed by its 4-byte name and two bytes that say
// which record it is; its index record by "ii" and the name. Group records
// carry their group number big-endian, so that they sort in number order.
inline constexpr std::int16_t kNameSize = 4;
inline constexpr std::int16_t kOffKeyTail = kNameSize;  // the two bytes after the name
using Key = std::array<std::uint8_t, kNameSize + 2>;

inline constexpr std::uint8_t kIndexTag = 'i';      // "ii" + name: index record
inline constexpr std::uint8_t kControlTag = 'c';    // name + "cc": control record
inline constexpr std::uint8_t kAttrTag = 'a';       // name + "a" + letter: attribute records
inline constexpr std::uint8_t kFirstAttrLetter = 'a';
inline constexpr std::uint8_t kScrollTag = 'b';     // name + "b" + byte: scrollbar records
inline constexpr std::uint8_t kFirstScrollByte = 0;

// "ii" and four 0 bytes: the start record, which the panel list follows.
inline constexpr Key kStartKey{kIndexTag, kIndexTag, 0, 0, 0, 0};

// The key of a panel's record: the name (kNameSize bytes at `name`), then b4 and b5.
constexpr Key panel_key(const std::uint8_t* name, std::uint8_t b4, std::uint8_t b5) {
  return {name[0], name[1], name[2], name[3], b4, b5};
}
constexpr Key index_key(const std::uint8_t* name) { return {kIndexTag, kIndexTag, name[0], name[1], name[2], name[3]}; }
constexpr Key control_key(const std::uint8_t* name) { return panel_key(name, kControlTag, kControlTag); }
constexpr Key attr_key(const std::uint8_t* name, std::uint8_t letter) { return panel_key(name, kAttrTag, letter); }
constexpr Key scroll_key(const std::uint8_t* name, std::uint8_t seq) { return panel_key(name, kScrollTag, seq); }
inline Key group_key(const std::uint8_t* name, std::uint16_t group) {
  Key k = panel_key(name, 0, 0);
  put_be16(&k[kOffKeyTail], group);
  return k;
}

// ---- Index record ----
inline constexpr std::int16_t kOffKind = 0;
inline constexpr std::uint8_t kKindPanel = 'p';
inline constexpr std::uint8_t kKindSubpanel = 's';

// ---- Control record ----
inline constexpr std::int16_t kOffHasScrollbars = 9;        // 0xFF: the panel has scrollbar records
inline constexpr std::uint8_t kHasScrollbars = 0xFF;
// Attribute bytes, recoloured in this order; 0 means not set.
inline constexpr std::int16_t kControlAttrs[] = {156, 11, 107, 109, 111};
inline constexpr std::int16_t kOffFirstAttrBlock = 181;     // low 8 bits of the first attribute record's block
inline constexpr std::int16_t kOffFirstAttrSlot = 182;      // low 8 bits of its slot
inline constexpr std::int16_t kOffNibbleAttr = 201;         // 0xF0..0xFF: low nibble is a 4-bit attribute
inline constexpr std::uint8_t kNibbleTag = 0xF0;
inline constexpr std::uint8_t kNibbleMask = 0x0F;

// ---- Scrollbar record: two halves, each a flag byte and three attribute bytes ----
struct ScrollHalf {
  std::int16_t flag;  // 0xFF: the half is not in use
  std::int16_t attrs[3];
};
inline constexpr ScrollHalf kScrollHalves[] = {{0, {11, 12, 13}}, {20, {31, 32, 33}}};
inline constexpr std::uint8_t kHalfUnused = 0xFF;

// ---- Field table ----
inline constexpr std::int16_t kFieldWidth = 54;             // bytes of entry data
inline constexpr std::int16_t kFieldEntry = kFieldWidth + 2;  // with its id
inline constexpr std::int16_t kFirstField = 1001;
inline constexpr std::int16_t kFieldLimit = 2001;           // walk while f < this
inline constexpr std::int16_t kTableHead = 4;               // record offset of the first entry
inline constexpr std::int16_t kTableCount = 2;              // record offset of the entry count
inline constexpr std::int16_t kTableWidth = 3;              // record offset of the width byte
inline constexpr std::int16_t kEntryIdSize = 2;
inline constexpr std::int16_t kOffEntryKind = 15;           // within entry data
inline constexpr std::int16_t kOffEntryAttr = 16;
inline constexpr std::uint8_t kEntryKindAttrA = 253;
inline constexpr std::uint8_t kEntryKindAttrB = 254;

// ---- Messages ----
inline constexpr const char* kMsgOpen = "Failed to open panel file";
inline constexpr const char* kMsgNextIndex = "Error reading next index record";
inline constexpr const char* kMsgIndex = "Error reading index record";
inline constexpr const char* kMsgControl = "Error reading control record";
inline constexpr const char* kMsgReadAttr = "Error reading attribute record";
inline constexpr const char* kMsgUpdateAttr = "Error updating attribute record";
inline constexpr const char* kMsgRereadAttr = "Error re-reading attribute record";
inline constexpr const char* kMsgReadScroll = "Error reading scrollbar record";
inline constexpr const char* kMsgUpdateScroll = "Error updating scrollbar record";
inline constexpr const char* kMsgUpdateControl = "Error updating control record";
inline constexpr const char* kMsgFlush = "Error writing panel file";
inline constexpr const char* kMsgReadField = "Error reading field table record";

}  // namespace panel
