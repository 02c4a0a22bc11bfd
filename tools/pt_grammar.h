// The words and spellings of the text form that its writer (pt_write.cpp)
// and its reader (pt_read.cpp) share, so that what dump writes is what load
// reads. The grammar itself is described in tools/panel_text.h. Internal to
// those two units.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/panel_text.h"

namespace pt {

// Opening words of the lines.
inline constexpr std::string_view kRecordWord = "record";
inline constexpr std::string_view kEntryWord = "entry";
inline constexpr std::string_view kEndWord = "end";
// Storage forms of a record line, and the words of a table's record line.
inline constexpr std::string_view kPackedWord = "packed";
inline constexpr std::string_view kPlainWord = "plain";
inline constexpr std::string_view kTableWord = "table";
inline constexpr std::string_view kWidthWord = "width";
inline constexpr std::string_view kEntriesWord = "entries";

// A comment runs from this character (outside a quoted key) to the end of the line.
inline constexpr char kCommentMark = '#';
// The first line dump writes, "# panel file: N records": a partial text
// (one without the closing line) must still begin with it.
inline constexpr std::string_view kHeaderOpening = "# panel file: ";

// "record" or "records", after a count.
inline const char* records_word(long n) { return n == 1 ? "record" : "records"; }

// Bytes written as themselves inside a quoted key; others are \xHH.
inline constexpr std::uint8_t kFirstPrintable = 0x20;
inline constexpr std::uint8_t kLastPrintable = 0x7E;
// The id word that opens each entry of a table record.
inline constexpr std::int32_t kTableIdBytes = 2;
// Items "HH*N": the largest N.
inline constexpr int kMaxRepeat = kMaxRecord;

// Appends the two lower-case hex digits of b.
inline void append_hex(std::string* s, std::uint8_t b) {
  constexpr char kHex[] = "0123456789abcdef";
  s->push_back(kHex[b >> 4]);
  s->push_back(kHex[b & 0x0F]);
}

}  // namespace pt
