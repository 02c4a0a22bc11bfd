// Test kit for the tools' tests: runs a built program as a user would, with
// its standard output and error captured in files (so that it sees no
// terminal), chosen environment variables set or unset, and a time bound
// after which it is killed, and reports how long it took and the most
// memory it held.
#pragma once

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "recmgr/testing/testkit.h"

namespace toolrun {

struct Outcome {
  int status = -1;       // exit status; -1 when killed or not started
  std::string out;
  std::string err;
  double seconds = 0;    // wall-clock time of the run
  long peak_kib = 0;     // the largest resident size it reached; 0 when it could not be read
  bool killed = false;   // it ran past the bound
};

// An environment change: `value` nullptr unsets `name`.
struct Env {
  const char* name;
  const char* value;
};

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs `exe` with `args` (no shell), standard input from the null device,
// in the working directory `dir` when it is not empty.
inline Outcome run(const std::string& exe, const std::vector<std::string>& args, const std::vector<Env>& env = {},
                   double bound_seconds = 60, const std::string& dir = "") {
  static int serial = 0;
  const std::string stem = testkit::temp_path("run-" + std::to_string(++serial));
  const std::string out = stem + ".out";
  const std::string err = stem + ".err";
  std::vector<std::pair<const char*, const char*>> changes;
  for (const Env& v : env) changes.emplace_back(v.name, v.value);
  const testkit::ProcessRun p = testkit::run_to_files(exe, args, changes, bound_seconds, dir, out, err);
  Outcome r;
  r.status = p.status;
  r.seconds = p.seconds;
  r.peak_kib = p.peak_kib;
  r.killed = p.killed;
  r.out = testkit::printed_text(slurp(out));
  r.err = testkit::printed_text(slurp(err));
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

inline Outcome vxpanel(const std::vector<std::string>& args, const std::vector<Env>& env = {},
                       double bound_seconds = 60) {
  return run(testkit::built("tools/vxpanel"), args, env, bound_seconds);
}

}  // namespace toolrun
