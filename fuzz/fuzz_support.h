// Checks shared by the fuzz targets.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <string>

// True when a descriptor of this process is open on a file whose path
// begins with `prefix`.
inline bool file_left_open(const std::string& prefix) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    char target[4096];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)).rfind(prefix, 0) == 0) found = true;
  }
  ::closedir(dir);
  return found;
}
