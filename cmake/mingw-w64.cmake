# Cross-compiles for 64-bit Windows with mingw-w64 (posix threads, so std::thread works) and
# runs the resulting programs under wine: ctest drives the .exe tests through scripts/wine-run.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the .exe needs no mingw DLLs next to it under wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Each build folder gets its own wine prefix, so tests never touch a real ~/.wine.
get_filename_component(_orvane_wine_run "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run" ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_orvane_wine_run};--prefix;${CMAKE_BINARY_DIR}/wineprefix")

# Link zlib statically too (FindZLIB would otherwise take the DLL import library).
set(ZLIB_USE_STATIC_LIBS ON)
