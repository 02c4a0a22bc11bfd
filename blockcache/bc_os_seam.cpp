// The parts of the operating-system layer that are the same on every
// platform: the fault seam and the notes.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "blockcache/bc_os.h"

namespace bcos {
namespace {

// Puts a fault decision in front of I/O steps: ask consults the installed hook, and the read
// wrappers then either do the real read or report the fault's error. A stop is latched in
// g_stopped, so every later ask fails with EIO until set_hook runs again. Notes gather separately
// until take_notes empties the list.
bc_fault_fn g_hook = nullptr;
long g_seq = 0;
bool g_stopped = false;
bool g_sync_skip = false;
std::vector<std::string> g_notes;

}  // namespace

// ---- The fault seam ----

bc_fault ask(bc_io_step step) {
  if (g_stopped) return {bc_fault_action::fail, EIO};
  if (g_hook == nullptr) return {};
  // Numbering starts at 1 after set_hook; steps refused by the latch above are not counted.
  bc_fault f = g_hook(step, ++g_seq);
  if (f.action == bc_fault_action::stop) {
    g_stopped = true;
    f = {bc_fault_action::fail, EIO};
  }
  return f;
}

// Always returns false, so a caller can return it directly; an error of 0 becomes EIO.
bool refused(const bc_fault& f, int* err) {
  *err = f.error != 0 ? f.error : EIO;
  return false;
}

bool read_step(bc_io_step step, int fd, std::uint8_t* p, std::size_t n, std::uint64_t at, int* err) {
  const bc_fault f = ask(step);
  // Even a tear refuses the whole read here, and it does not set g_stopped.
  if (f.action != bc_fault_action::proceed) return refused(f, err);
  return read_all(fd, p, n, at, err);
}

bool read_spread_step(bc_io_step step, int fd, std::uint8_t* const* to, std::size_t count, std::size_t each,
                      std::uint64_t at, int* err) {
  const bc_fault f = ask(step);
  if (f.action != bc_fault_action::proceed) return refused(f, err);
  return read_all_spread(fd, to, count, each, at, err);
}

void halt() { g_stopped = true; }

bool stopped() { return g_stopped; }

bool hooked() { return g_hook != nullptr; }

// Also lifts an earlier halt, but leaves g_sync_skip and pending notes as they were.
void set_hook(bc_fault_fn hook) {
  g_hook = hook;
  g_seq = 0;
  g_stopped = false;
}

void set_sync_skip(bool skip) { g_sync_skip = skip; }

bool sync_skipped() { return g_sync_skip; }

// ---- Notes ----

void note(const std::string& path, const std::string& why) { g_notes.push_back(path + ": " + why); }

std::vector<std::string> take_notes() {
  std::vector<std::string> out;
  out.swap(g_notes);
  return out;
}

std::string reason(int err) { return std::strerror(err); }

}  // namespace bcos
