# Cross build for 64-bit Windows with Debian's MinGW-w64 (POSIX threads
# flavour, for std::thread). The result is one self-contained program: the
# GCC, C++ and winpthread runtimes are linked in statically.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVALIS_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVALIS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVALIS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVALIS_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVALIS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test discovery and CTest run the Windows programs through Wine.
find_program(ORVALIS_WINE NAMES wine64 wine)
if(ORVALIS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVALIS_WINE})
endif()
