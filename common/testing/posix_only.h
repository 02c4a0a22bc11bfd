// Tests of what only POSIX has (signals, setpriv, fork, shell scripts,
// renaming over an open file, file size limits): on Windows such a test is
// still listed under its own name and skips, saying why; its POSIX body
// stands in #ifndef _WIN32 beside it.
#pragma once

#include <gtest/gtest.h>

#define VX_POSIX_ONLY(suite, name, why) \
  TEST(suite, name) { GTEST_SKIP() << "POSIX only: " << (why); }
#define VX_POSIX_ONLY_F(fixture, name, why) \
  TEST_F(fixture, name) { GTEST_SKIP() << "POSIX only: " << (why); }
