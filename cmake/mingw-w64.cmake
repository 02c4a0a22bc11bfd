# Cross-builds the programs for 64-bit Windows from Debian with mingw-w64
# (packages g++-mingw-w64-x86-64 and mingw-w64), and runs what the build
# and the tests start under wine (package wine64):
#
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The -posix compilers are the ones whose C++ runtime has std::thread. The
# runtime (libstdc++, libgcc, winpthread) is linked in, so that the .exe
# files need nothing beside them but Windows' own DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VX_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${VX_MINGW_TRIPLE}-gcc-posix ${VX_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${VX_MINGW_TRIPLE}-g++-posix ${VX_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${VX_MINGW_TRIPLE}-windres windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# wine is reached through wine-run.sh, which starts a program again when
# wine failed to start it at all.
find_program(VX_WINE NAMES wine64 wine PATHS /usr/lib/wine)
if(VX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR /bin/sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${VX_WINE})
endif()
