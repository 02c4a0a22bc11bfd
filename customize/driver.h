// The command driver: banner, argument and attribute spec checks, opening the panel
// file, the panel loop and closing. Everything it prints goes to standard
// output as whole lines.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "customize/walk.h"

inline constexpr int kExitOk = 0;        // the run completed
inline constexpr int kExitFailed = 1;    // the file could not be opened, read or written
inline constexpr int kExitUsage = 2;     // command-line errors
inline constexpr int kExitSignalBase = 128;  // stopped by signal s: 128 + s, the file as it was

// Runs the command on its command line and returns the exit status.
int vxcustom_main(int argc, const char* const* argv);

// vxcustom_main for tests: hands at most `max_panels` panels to the walk (all
// when negative) and, when the limit stops the loop, ends as a failed panel
// does: kExitFailed, the panels before it committed. *panels (when not null) gets the
// number of panels handed to the walk, a failed one included.
int vxcustom_run(int argc, const char* const* argv, int max_panels, int* panels);

// After a run in this process: true, with the panel's 4 name bytes in
// `name`, when the run ended at a panel that failed (the panels finished
// before it committed, its own changes not); false when it completed or
// stopped before or after the panels.
bool vxcustom_failed_panel(std::uint8_t* name);

// After a run in this process: the 4 name bytes of each panel it recoloured,
// in the order it named them on standard output (where a name ends at its
// first zero byte, and one may hold a newline).
const std::vector<std::array<std::uint8_t, kPanelNameLength>>& vxcustom_recoloured_panels();
