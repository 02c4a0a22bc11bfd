// The number of the running test process, for naming its temporary files:
// the tests run as processes side by side that share one temporary folder,
// and no two running processes have the same number.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vxtest {

inline long process_id() {
#ifdef _WIN32
  return static_cast<long>(::GetCurrentProcessId());
#else
  return static_cast<long>(::getpid());
#endif
}

}  // namespace vxtest
