#include "customize/driver.h"

#include <cstdint>
#include <cstdio>

#include "blockcache/bc.h"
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

}  // namespace

int vxcustom_main(int argc, const char* const* argv) { return vxcustom_run(argc, argv, -1, nullptr); }

int vxcustom_run(int argc, const char* const* argv, int max_panels, int* panels) {
  if (panels != nullptr) *panels = 0;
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
  if (pf_open(argv[1], 'N', 'U', &handle, -1) != 0) {
    say("Failed to open panel file");
    return kExitFailed;
  }

  // The current panel name: 4 bytes and a terminating zero, so it prints as a string.
  std::uint8_t name[kPanelNameLength + 1] = {};
  name[kPanelNameLength] = 0;
  for (std::int16_t n = 0; n < INT16_MAX; ++n) {
    if (get_panel_name(handle, n, name) != 0) break;
    if (max_panels >= 0 && n >= max_panels) return kExitFailed;
    if (panels != nullptr) ++*panels;
    // A failed panel has printed its message; its changes are not flushed and
    // the file is not closed, so what is on disk is what the last completed
    // panel left.
    if (recolour_panel(handle, argc, argv, name) < 0) return kExitFailed;
  }

  const bool list_failed = panel_list_failed();
  if (pf_close(&handle, 'N') != 0) {
    say("Error writing panel file");
    return kExitFailed;
  }
  return list_failed ? kExitFailed : kExitOk;
}
