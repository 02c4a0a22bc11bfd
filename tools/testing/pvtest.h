// Test kit for the tests of what vxpanel shows: the read-only view of a
// file as the commands open it, and files made by the generator.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recmgr/pf.h"
#include "recmgr/testing/testkit.h"
#include "tools/panel_view.h"
#include "tools/testing/testrun.h"

namespace pvtest {

// The view of a sound file, as the commands open it.
inline pv_file view_of(const std::string& path) {
  pf_init();
  pv_file f;
  std::vector<std::string> problems;
  std::string error;
  EXPECT_EQ(pv_open(path.c_str(), &f, &problems, &error), kPvOk) << error;
  return f;
}

// A file made by bench/vxgen with the words `how`, as a temporary `name`.
inline std::string generated(const std::string& name, const std::vector<std::string>& how) {
  const std::string path = testkit::temp_path(name);
  std::vector<std::string> args = how;
  args.push_back(path);
  const toolrun::Outcome g = toolrun::run(testkit::built("bench/vxgen"), args);
  EXPECT_EQ(g.status, 0) << g.err;
  return path;
}

}  // namespace pvtest
