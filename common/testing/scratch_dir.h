// The folder a test process keeps its files in: one per process, under the
// system's temporary folder, made empty on first use and removed when the
// process ends with every test passed. A process with a failed test keeps it
// and says where, so that the files can be examined.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/testing/process_id.h"

namespace vxtest {

namespace detail {
struct ScratchDir {
  std::filesystem::path path;
  long owner;  // a forked child that exits normally must not remove its parent's folder

  ScratchDir()
      : path(std::filesystem::temp_directory_path() / ("vxtest-" + std::to_string(process_id()))),
        owner(process_id()) {
    // A folder of the same name left by an earlier process with the same
    // number would hand this one its files (a second name, an old journal).
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    std::filesystem::create_directories(path);
  }
  ~ScratchDir() {
    if (process_id() != owner) return;
    // GoogleTest's own instance is made before any test runs, so it is
    // destroyed after this one and can still be asked.
    if (::testing::UnitTest::GetInstance()->Failed()) {
      std::fprintf(stderr, "the test files are kept in %s\n", path.string().c_str());
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};
}  // namespace detail

// The process's folder, vxtest-<process number>.
inline const std::filesystem::path& scratch_dir() {
  static const detail::ScratchDir dir;
  return dir.path;
}

}  // namespace vxtest
