// What the processor offers, for the units that have a wider form of a hot
// loop. Asked of what the C library found out at start-up where it can say,
// so that a program does not question the processor again: in a virtual
// machine each such question stops the guest, for microseconds each.
#pragma once

// True when the processor and the operating system both let a program use
// the 256-bit AVX2 instructions. Safe in a static initialiser.
bool ut_avx2_usable();
