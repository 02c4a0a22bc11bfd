// Test kit for the tools' tests: runs a built program as a user would, with
// its standard output and error captured in files (so that it sees no
// terminal), chosen environment variables set or unset, and a time bound
// after which it is killed, and reports how long it took and the most
// memory it held.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
  long peak_kib = 0;     // the largest resident size it reached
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

// Runs `exe` with `args` (no shell), standard input from /dev/null, in the
// working directory `dir` when it is not empty.
inline Outcome run(const std::string& exe, const std::vector<std::string>& args, const std::vector<Env>& env = {},
                   double bound_seconds = 60, const std::string& dir = "") {
  static int serial = 0;
  const std::string stem = testkit::temp_path("run-" + std::to_string(++serial));
  const std::string out = stem + ".out";
  const std::string err = stem + ".err";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int i = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || ::dup2(i, STDIN_FILENO) < 0 || ::dup2(o, STDOUT_FILENO) < 0 ||
        ::dup2(e, STDERR_FILENO) < 0) {
      ::_exit(127);
    }
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    for (const Env& v : env) {
      if (v.value == nullptr) {
        ::unsetenv(v.name);
      } else {
        ::setenv(v.name, v.value, 1);
      }
    }
    std::vector<char*> argv{const_cast<char*>(exe.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome r;
  if (pid < 0) return r;
  const auto until = start + std::chrono::duration<double>(bound_seconds);
  int st = 0;
  struct rusage ru {};
  for (;;) {
    const pid_t got = ::wait4(pid, &st, WNOHANG, &ru);
    if (got == pid) break;
    if (got < 0) return r;
    if (std::chrono::steady_clock::now() >= until && !r.killed) {
      ::kill(pid, SIGKILL);
      r.killed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.peak_kib = ru.ru_maxrss;
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = slurp(out);
  r.err = slurp(err);
  ::unlink(out.c_str());
  ::unlink(err.c_str());
  return r;
}

inline Outcome vxpanel(const std::vector<std::string>& args, const std::vector<Env>& env = {},
                       double bound_seconds = 60) {
  return run(testkit::built("tools/vxpanel"), args, env, bound_seconds);
}

}  // namespace toolrun
