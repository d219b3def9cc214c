# SPDX-License-Identifier: Apache-2.0
# Set-up of the 32-bit Windows cross build, included right after project() by
# toolchain-mingw32.cmake.

# Boost's headers without the rest of the host's /usr/include: a directory in the build tree
# that holds only a link to them.
set(XRW_HOST_BOOST_DIR /usr/include/boost CACHE PATH "The host's Boost header directory, used by the cross build")
set(xrw_boost_include ${CMAKE_BINARY_DIR}/cross-include)
if(NOT EXISTS ${xrw_boost_include}/boost/version.hpp)
  file(MAKE_DIRECTORY ${xrw_boost_include})
  file(CREATE_LINK ${XRW_HOST_BOOST_DIR} ${xrw_boost_include}/boost SYMBOLIC)
endif()
set(Boost_INCLUDE_DIR ${xrw_boost_include} CACHE PATH "Boost's headers for the cross build" FORCE)
set(Boost_NO_BOOST_CMAKE ON)

# XRWRuntime.dll and XRWHaulControl.dll (import libraries libXRWRuntime.dll.a, ...), and every
# DLL and program of the build in one directory, so that Windows' loader finds the DLLs
# beside the programs.
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_SHARED_MODULE_PREFIX "")
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

# The compiler's runtime DLLs (C++ library, unwinder, threads) go beside them, and are
# installed with the libraries.
set(xrw_runtime_dlls)
foreach(dll libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE xrw_dll OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${xrw_dll}" OR NOT EXISTS "${xrw_dll}")
    message(FATAL_ERROR "The cross compiler's runtime DLL ${dll} was not found")
  endif()
  list(APPEND xrw_runtime_dlls ${xrw_dll})
endforeach()
file(COPY ${xrw_runtime_dlls} DESTINATION ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
install(FILES ${xrw_runtime_dlls} DESTINATION bin COMPONENT runtime)

# Programs run under Wine, in a prefix of the build tree, with no display and no Wine
# diagnostics; the prefix is made here once, so that tests never race to create it.
find_program(XRW_WINE wine)
set(XRW_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "The Wine prefix in which the test programs run")
if(XRW_WINE AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(xrw_wine_env ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY WINEPREFIX=${XRW_WINEPREFIX}
                   WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=)
  if(NOT EXISTS ${XRW_WINEPREFIX}/system.reg)
    message(STATUS "Creating the Wine prefix ${XRW_WINEPREFIX}")
    execute_process(COMMAND ${xrw_wine_env} wineboot -i
                    RESULT_VARIABLE xrw_wineboot OUTPUT_QUIET ERROR_QUIET INPUT_FILE /dev/null)
    if(NOT xrw_wineboot EQUAL 0)
      message(FATAL_ERROR "wineboot -i failed (${xrw_wineboot}) for the prefix ${XRW_WINEPREFIX}")
    endif()
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR ${xrw_wine_env} /bin/bash ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh)
elseif(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  message(WARNING "wine was not found: the tests can be built but not run (scripts/setup-mingw.sh installs it)")
endif()
