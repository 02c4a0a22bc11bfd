#include "common/ut_cpu.h"

#if defined(__x86_64__) || defined(__i386__)
#if __has_include(<sys/platform/x86.h>)  // the GNU C library's
// The header is written for C. GCC's C++ takes its _Bool as an extension,
// clang's only in its GNU modes, so for clang it is spelled here the way
// clang's own stdbool.h spells it in those modes.
#if defined(__clang__) && !defined(_Bool)
#define _Bool bool
#define UT_CPU_SPELLED_BOOL 1
#endif
#include <sys/platform/x86.h>
#ifdef UT_CPU_SPELLED_BOOL
#undef _Bool
#endif
#define UT_CPU_FROM_LIBC 1
#endif
#endif

bool ut_avx2_usable() {
#if defined(UT_CPU_FROM_LIBC)
  // The loader read the processor's features before any program code ran.
  return CPU_FEATURE_ACTIVE(AVX2);
#elif defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();  // may run before the compiler runtime's own initialisation
  return __builtin_cpu_supports("avx2") != 0;
#else
  return false;
#endif
}
