// Words for what a path names, shared by the block cache's store and the
// tools, so that every message about a file that is not a regular one reads
// the same ("is a directory, not a panel file").
#pragma once

#include <sys/stat.h>

// The kind of file that a stat mode names, as a noun phrase: "a directory",
// "a FIFO", "a socket", "a device", "a regular file", or "a special file"
// for anything else.
inline const char* ut_path_kind(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "a special file";
}
