// Words for what a path names, shared by the block cache's store and the
// tools, so that every message about a file that is not a regular one reads
// the same ("is a directory, not a panel file").
#pragma once

#include <cstdint>

// The type bits of a file mode, as POSIX's st_mode has them; the Windows
// side of the operating-system layer gives the same.
inline constexpr std::uint32_t kUtTypeMask = 0170000;
inline constexpr std::uint32_t kUtTypeSocket = 0140000;
inline constexpr std::uint32_t kUtTypeLink = 0120000;
inline constexpr std::uint32_t kUtTypeRegular = 0100000;
inline constexpr std::uint32_t kUtTypeBlock = 0060000;
inline constexpr std::uint32_t kUtTypeDirectory = 0040000;
inline constexpr std::uint32_t kUtTypeChar = 0020000;
inline constexpr std::uint32_t kUtTypeFifo = 0010000;

// The kind of file that a mode names, as a noun phrase: "a directory",
// "a FIFO", "a socket", "a device", "a regular file", or "a special file"
// for anything else.
inline const char* ut_path_kind(std::uint32_t mode) {
  switch (mode & kUtTypeMask) {
    case kUtTypeRegular: return "a regular file";
    case kUtTypeDirectory: return "a directory";
    case kUtTypeFifo: return "a FIFO";
    case kUtTypeSocket: return "a socket";
    case kUtTypeChar:
    case kUtTypeBlock: return "a device";
    default: return "a special file";
  }
}
