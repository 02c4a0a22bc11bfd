// Fuzz target: arbitrary bytes as a panel file, recoloured by the whole
// command in-process with a few rule sets.
//
// For every rule set the input is written to a file of this process and the
// command is run on it. Required of every run: exit status 0 or 1; after a
// failure, the file holds exactly what the panels completed before it left
// (checked against a second run stopped before the failed panel); the
// integrity verifier finds no problem in the result that the input did not
// have; no descriptor is left open.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "customize/testing/damage_check.h"
#include "customize/driver.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct RuleSet {
  std::vector<const char*> specs;
};
const RuleSet kRuleSets[] = {
    {{"wnnb", "rnnb"}},                      // one exact rule
    {{"****", "****"}},                      // matches everything, changes nothing
    {{"b***", "w***", "*b**", "*n**"}},      // two rules with wild cards
};

std::string g_path;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_walk: %s\n", what.c_str());
  std::abort();
}

void write_file(const Bytes& bytes) {
  const int fd = ::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fail("cannot create " + g_path);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) fail("cannot write " + g_path);
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

Bytes read_file() {
  Bytes out;
  const int fd = ::open(g_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot read " + g_path);
  std::uint8_t buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) fail("cannot read " + g_path);
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

// One run of the command on `input`; *out gets the file afterwards.
int run(const Bytes& input, const RuleSet& rules, int max_panels, int* panels, Bytes* out) {
  write_file(input);
  std::vector<const char*> argv{"vxcustom", g_path.c_str()};
  argv.insert(argv.end(), rules.specs.begin(), rules.specs.end());
  const int status = vxcustom_run(static_cast<int>(argv.size()), argv.data(), max_panels, panels);
  std::fflush(stdout);
  damage::discard_open_file(g_path);
  *out = read_file();
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) fail("cannot silence standard output");
  const char* dir = std::getenv("TMPDIR");
  g_path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/vx_fuzz_walk." +
           std::to_string(::getpid()) + ".pnl";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Files longer than the block limit are refused on opening; a few blocks
  // over it are enough to reach that path.
  if (size > static_cast<std::size_t>(kMaxBlocks + 2) * 2048) return 0;
  const Bytes input(data, data + size);
  for (const RuleSet& rules : kRuleSets) {
    int panels = 0;
    Bytes after;
    const int status = run(input, rules, -1, &panels, &after);
    if (status != kExitOk && status != kExitFailed) fail("exit status " + std::to_string(status));
    if (status == kExitFailed) {
      // What the file must hold: the input when no panel was begun, else what
      // a run stopped before the failed panel leaves.
      Bytes expected = input;
      if (panels > 0) {
        int again = 0;
        run(input, rules, panels - 1, &again, &expected);
      }
      if (after != expected) fail("a failed run left more than its completed panels (" + std::to_string(panels) + ")");
    }
    const std::vector<std::string> extra = damage::new_problems(input, after);
    if (!extra.empty()) fail("the run made the file worse: " + extra.front());
    if (file_left_open(g_path)) fail("a descriptor on the file was left open");
  }
  ::unlink(g_path.c_str());
  return 0;
}
