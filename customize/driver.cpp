#include "customize/driver.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "blockcache/bc.h"
#include "common/ut_text.h"
#include "customize/attr.h"
#include "customize/walk.h"
#include "recmgr/pf.h"

namespace {

constexpr const char* kUsage[] = {
    "Usage: VXCUSTOM panel-file fr-att to-att (fr-att to-att .....)",
    "fr-att/to-att is a 4 character from/to attribute spec as follows:",
    "1st character is foreground color (b,u,g,c,r,m,o,w,*)",
    "2nd character is intensity normal,bright (n,b,*)",
    "3rd character is blink yes,no (y,n,*)",
    "4th character is background color (b,u,g,c,r,m,o,w,*)",
    "(use * as a wild-card character)",
};

void say(const char* line) { std::puts(line); }

int run(int argc, const char* const* argv, int max_panels, int* panels);

// The panel at which the last run failed, and whether it did.
std::uint8_t g_failed_panel[kPanelNameLength] = {};
bool g_panel_failed = false;
std::vector<std::array<std::uint8_t, kPanelNameLength>> g_recoloured;

// One line on standard error, naming the program. The line names files as
// they were given, so no control character in a name reaches the terminal.
void tell(const std::string& line) { std::fprintf(stderr, "vxcustom: %s\n", ut_line_text(line).c_str()); }

// Says on standard error what the record manager noted (failures with their
// operating-system reason, undone runs), one line each. Returns how many
// lines it wrote.
std::size_t tell_notes() {
  const std::vector<std::string> notes = pf_take_notes();
  for (const std::string& line : notes) tell(line);
  return notes.size();
}

// A panel name for a message: printable bytes as they are, others as \xHH.
std::string shown_name(const std::uint8_t* name) {
  std::string s;
  for (int i = 0; i < kPanelNameLength; ++i) {
    const std::uint8_t b = name[i];
    if (b >= 0x20 && b <= 0x7E) {
      s.push_back(static_cast<char>(b));
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      s += hex;
    }
  }
  return s;
}

// The exit status of a run stopped by a signal.
int stopped_by_signal() { return kExitSignalBase + pf_interrupted(); }

// The exit status of a failed run: a stop signal that came meanwhile wins.
int failed() { return pf_interrupted() != 0 ? stopped_by_signal() : kExitFailed; }

// Ends a run whose current panel failed (its message is printed): the panels
// finished before it are committed, the failed one is not. Once the commit
// is made, a stop signal no longer decides the exit status: the file holds
// the finished panels, and the run says that it failed.
int end_failed_run(std::int16_t* handle) {
  const std::int16_t closed = pf_close(handle, 'Y');  // a failed commit leaves the file as it was; the notes say so
  tell_notes();
  return closed == kPfOk || closed == kPfAfterCommit ? kExitFailed : failed();
}

// Standard output must have reached its destination for a run to succeed.
int checked_output(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    const int err = pf_stream_errno();
    std::fprintf(stderr, "vxcustom: standard output: %s\n", std::strerror(err));
    return status == kExitOk ? kExitFailed : status;
  }
  return status;
}

}  // namespace

int vxcustom_main(int argc, const char* const* argv) {
  pf_catch_signals();
  return vxcustom_run(argc, argv, -1, nullptr);
}

int vxcustom_run(int argc, const char* const* argv, int max_panels, int* panels) {
  return checked_output(run(argc, argv, max_panels, panels));
}

bool vxcustom_failed_panel(std::uint8_t* name) {
  if (g_panel_failed) std::memcpy(name, g_failed_panel, kPanelNameLength);
  return g_panel_failed;
}

const std::vector<std::array<std::uint8_t, kPanelNameLength>>& vxcustom_recoloured_panels() { return g_recoloured; }

namespace {

int run(int argc, const char* const* argv, int max_panels, int* panels) {
  if (panels != nullptr) *panels = 0;
  g_panel_failed = false;
  g_recoloured.clear();
  // Files are opened untranslated: POSIX I/O has no text mode, so there is
  // nothing to switch off here.
  say("Vornix Color Customization Facility (Ver 2.0)");
  say("(C) The Vornix authors. All rights reserved.");

  if (argc < 4 || argc % 2 != 0) {
    for (const char* line : kUsage) say(line);
    return kExitUsage;
  }
  for (int i = 2; i < argc; ++i) {
    if (check_spec(argv[i]) != 0) {
      say("Bad attribute detected -");
      say(argv[i]);
      return kExitUsage;
    }
  }

  pf_init();
  std::int16_t handle = -1;
  const std::int16_t opened = pf_open(argv[1], 'N', 'U', &handle, -1);
  if (opened != 0) {
    say(panel::kMsgOpen);
    // Refusals for a reason of the system or of a journal are noted; one for
    // the file's own bytes is not, so it is said here.
    if (tell_notes() == 0) {
      tell(std::string(argv[1]) + ": " + pf_result_text(opened) +
           (opened == kPfBadFile ? " (vxpanel check says what is wrong with it)" : ""));
    }
    return failed();
  }
  tell_notes();  // an interrupted earlier run undone

  // The current panel name: 4 bytes and a terminating zero, so it prints as a string.
  std::uint8_t name[kPanelNameLength + 1] = {};
  name[kPanelNameLength] = 0;
  for (std::int16_t n = 0; n < INT16_MAX; ++n) {
    if (get_panel_name(handle, n, name) != 0) break;
    if (pf_interrupted() != 0) {
      // Nothing has reached the file: giving it up leaves it as it was.
      pf_discard(handle);
      return stopped_by_signal();
    }
    if (max_panels >= 0 && n >= max_panels) return end_failed_run(&handle);
    if (panels != nullptr) ++*panels;
    // A failed panel has printed its message; the panels completed before it
    // are committed, and its own changes are not.
    const std::int16_t done = recolour_panel(handle, argc, argv, name);
    if (done == kPanelRecoloured) {
      std::array<std::uint8_t, kPanelNameLength> recoloured;
      std::memcpy(recoloured.data(), name, kPanelNameLength);
      g_recoloured.push_back(recoloured);
    }
    if (done < 0) {
      std::memcpy(g_failed_panel, name, kPanelNameLength);
      g_panel_failed = true;
      // An operating-system reason comes as a note; the record manager's own
      // is named here, with the file and the panel.
      if (pf_ioerror(handle) == 0) {
        tell(std::string(argv[1]) + ": panel " + shown_name(name) + ": " + pf_result_text(panel_failure()));
      }
      return end_failed_run(&handle);
    }
  }

  const bool list_failed = panel_list_failed();
  if (const int err = pf_ioerror(handle); err != 0) {
    // A read failed where no step noticed it: the run cannot be trusted.
    tell(std::string(argv[1]) + ": " + std::strerror(err) + "; nothing was written");
    pf_discard(handle);
    return kExitFailed;
  }
  const std::int16_t closed = pf_close(&handle, 'N');
  if (closed == kPfInterrupted) {
    tell_notes();
    return stopped_by_signal();
  }
  if (closed == kPfAfterCommit) {
    tell_notes();  // the changes are made; what failed after the commit point is said
    return kExitFailed;
  }
  if (closed != 0) {
    say("Error writing panel file");
    tell_notes();
    return kExitFailed;
  }
  tell_notes();
  return list_failed ? kExitFailed : kExitOk;
}

}  // namespace
