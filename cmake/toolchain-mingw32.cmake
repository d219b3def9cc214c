# SPDX-License-Identifier: Apache-2.0
# Cross compiling for 32-bit Windows with Debian's i686-w64-mingw32 compilers. The posix
# thread model (the -posix drivers) gives std::thread and std::mutex. The test programs run
# under Wine (see XRWWindowsCross.cmake); scripts/setup-mingw.sh installs all of it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(XRW_MINGW_TARGET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${XRW_MINGW_TARGET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${XRW_MINGW_TARGET}-g++-posix)
set(CMAKE_RC_COMPILER ${XRW_MINGW_TARGET}-windres)

# Libraries, headers and packages come from the cross compiler's own tree only: the host's
# /usr/include and /usr/lib must never reach the cross compiler.
set(CMAKE_FIND_ROOT_PATH /usr/${XRW_MINGW_TARGET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What only this target needs (Boost's headers alone, the DLL names and places, the
# compiler's runtime DLLs, Wine as the test runner) is set up right after the project's
# project() call.
set(CMAKE_PROJECT_XRWHaulControl_INCLUDE ${CMAKE_CURRENT_LIST_DIR}/XRWWindowsCross.cmake)
