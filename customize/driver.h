// The command driver: banner, argument and spec checks, opening the panel
// file, the panel loop and closing. Everything it prints goes to standard
// output as whole lines.
#pragma once

inline constexpr int kExitOk = 0;        // the run completed
inline constexpr int kExitFailed = 1;    // the file could not be opened, read or written
inline constexpr int kExitUsage = 2;     // command-line errors

// Runs the command on its command line and returns the exit status.
int vxcustom_main(int argc, const char* const* argv);
