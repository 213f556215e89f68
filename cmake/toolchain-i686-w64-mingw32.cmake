# Cross-compiles for 32-bit x86 Windows with the MinGW-w64 toolchain
# (Debian: g++-mingw-w64-i686). Use through the "windows" preset, or
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZOR_MATH_MINGW_PREFIX i686-w64-mingw32)
# Debian ships the compilers in two thread models; the win32 one needs no
# winpthread DLL at run time.
find_program(CMAKE_C_COMPILER NAMES ${ZOR_MATH_MINGW_PREFIX}-gcc-win32 ${ZOR_MATH_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZOR_MATH_MINGW_PREFIX}-g++-win32 ${ZOR_MATH_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZOR_MATH_MINGW_PREFIX}-windres REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${ZOR_MATH_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
