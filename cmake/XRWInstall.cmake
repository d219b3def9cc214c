# SPDX-License-Identifier: Apache-2.0
# Where the project installs what, and the few calls that every folder uses to say it.
#
# Components, one per Debian package (debian/rules installs each into its package):
#   runtime      the shared libraries                     -> libxrwhaulcontrol0
#   development  headers, CMake package, .pc, .so links   -> libxrwhaulcontrol-dev
#   haul         the xrw-haul runner, modules, man pages,  -> xrw-haul
#                the agent client library (private)
#   agent        the xrw-agent daemon, its systemd unit     -> xrw-agent
#                and manual page
#   docs         the API reference (XRW_BUILD_DOCS)         -> libxrwhaulcontrol-dev
#
# Layout below the prefix: the GNU directories (lib/<multiarch> when the prefix is /usr on
# Debian), the module directory <libdir>/xrw/modules, which the module loader searches, and
# the private library directory <libdir>/xrwhaulcontrol for shared libraries that only our
# own programs link (no headers, no development link, no ABI promise; found through the
# programs' RUNPATH, not the loader's cache).

set(XRW_INSTALL_MODULEDIR "${CMAKE_INSTALL_LIBDIR}/xrw/modules" CACHE STRING
    "Where the haul modules are installed, relative to the prefix (or absolute)")
set(XRW_INSTALL_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/xrwhaulcontrol" CACHE STRING
    "Where the libraries private to the project's programs are installed, relative to the prefix")
# systemd's own place for the units of packages; Debian 12 keeps them in /lib/systemd/system
# (debian/rules says so with an absolute path).
set(XRW_INSTALL_SYSTEMDUNITDIR "lib/systemd/system" CACHE STRING
    "Where the systemd units are installed, relative to the prefix (or absolute)")
if(IS_ABSOLUTE "${XRW_INSTALL_MODULEDIR}")
  set(XRW_INSTALL_FULL_MODULEDIR "${XRW_INSTALL_MODULEDIR}")
else()
  set(XRW_INSTALL_FULL_MODULEDIR "${CMAKE_INSTALL_PREFIX}/${XRW_INSTALL_MODULEDIR}")
endif()

# xrw_public_headers(TARGET header...): the installed headers of one folder, listed by name
# (no globbing: a header that is not listed stays internal). They keep their paths from the
# repository root (xrw/channel/XRWBufferedChannelEnd.h) in the build and once installed. A
# header generated into the build tree (configure_file to ${CMAKE_CURRENT_BINARY_DIR}/X.h) is
# listed by its full path and installed the same way (file set "generated").
function(xrw_public_headers target)
  set(sources)
  set(generated)
  foreach(header IN LISTS ARGN)
    get_filename_component(path "${header}" ABSOLUTE)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" NORMALIZE in_build_tree)
    if(in_build_tree)
      list(APPEND generated "${path}")
    else()
      list(APPEND sources "${path}")
    endif()
  endforeach()
  if(sources)
    target_sources(${target} PUBLIC FILE_SET HEADERS BASE_DIRS ${PROJECT_SOURCE_DIR} FILES ${sources})
  endif()
  if(generated)
    target_sources(${target} PUBLIC FILE_SET generated TYPE HEADERS BASE_DIRS ${PROJECT_BINARY_DIR}
      FILES ${generated})
  endif()
endfunction()

# xrw_install_module(TARGET): installs a haul module (a shared object) into the module
# directory, for the xrw-haul package, under the plain NAME.so that the module loader looks
# for (beside the SONAME a program that links the module needs). It finds the libraries two
# levels up.
#
# A module must stay unloadable whatever the process loaded before it: GCC gives the statics
# of inline functions (std::to_string's digit table, for one) unique binding, and the dynamic
# loader never unloads an object whose own unique definition it bound, which it does when no
# library loaded earlier defines the same symbol. With -fno-gnu-unique they are plain weak
# symbols.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-fno-gnu-unique XRW_HAVE_NO_GNU_UNIQUE)
function(xrw_install_module target)
  if(XRW_HAVE_NO_GNU_UNIQUE)
    target_compile_options(${target} PRIVATE -fno-gnu-unique)
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/../..")
  install(TARGETS ${target} LIBRARY DESTINATION ${XRW_INSTALL_MODULEDIR} COMPONENT haul
    NAMELINK_COMPONENT haul)
endfunction()

# xrw_install_program(TARGET [SYSTEM] [COMPONENT name]): installs a program into bin, or
# into sbin with SYSTEM (a daemon or a program for the administrator); default component
# haul. It finds the libraries, the private libraries and the modules it links from there.
function(xrw_install_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "SYSTEM" "COMPONENT" "")
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT haul)
  endif()
  set(destination ${CMAKE_INSTALL_BINDIR})
  if(arg_SYSTEM)
    set(destination ${CMAKE_INSTALL_SBINDIR})
  endif()
  file(RELATIVE_PATH up "/${destination}" "/")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH
    "$ORIGIN/${up}${CMAKE_INSTALL_LIBDIR};$ORIGIN/${up}${XRW_INSTALL_PRIVATE_LIBDIR};$ORIGIN/${up}${XRW_INSTALL_MODULEDIR}")
  install(TARGETS ${target} RUNTIME DESTINATION ${destination} COMPONENT ${arg_COMPONENT})
endfunction()

# xrw_install_private_library(TARGET): installs a shared library that only the project's
# programs link (or, as the runner's plugin for hauls between hosts, open) into the private
# library directory, for the xrw-haul package (the runner and the agent both use libXRWAgent;
# the agent's package depends on the runner's). No development link. It finds the public
# libraries from there.
function(xrw_install_private_library target)
  file(RELATIVE_PATH libdir "/${XRW_INSTALL_PRIVATE_LIBDIR}" "/${CMAKE_INSTALL_LIBDIR}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${libdir}")
  install(TARGETS ${target} LIBRARY DESTINATION ${XRW_INSTALL_PRIVATE_LIBDIR} COMPONENT haul
    NAMELINK_SKIP)
endfunction()

# xrw_help2man(TARGET SECTION N INCLUDE FILE PROPERTY NAME [COMPONENT name] [ENV VAR=VALUE...]):
# makes the manual page TARGET.N of program TARGET with help2man from its --help and --version,
# with the sections of the help2man include FILE, runs the program with the ENV settings (so
# its output is the same in every build), installs the page (xrw_install_man) and sets the
# global property NAME to its path for the tests that render it. Without help2man it warns
# and makes nothing.
function(xrw_help2man target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "SECTION;INCLUDE;PROPERTY;COMPONENT" "ENV")
  find_program(XRW_HELP2MAN help2man)
  if(NOT XRW_HELP2MAN)
    message(WARNING "help2man not found: the ${target} manual page is not made (scripts/setup.sh installs it)")
    return()
  endif()
  set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.${arg_SECTION})
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E env ${arg_ENV} ASAN_OPTIONS=detect_leaks=0
            ${XRW_HELP2MAN} --no-info --section=${arg_SECTION} --source=XRWHaulControl
            --include=${arg_INCLUDE} --output=${page} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${arg_INCLUDE}
    COMMENT "Making the ${target} manual page with help2man" VERBATIM)
  add_custom_target(${target}-man ALL DEPENDS ${page})
  set_property(GLOBAL PROPERTY ${arg_PROPERTY} ${page})
  if(arg_COMPONENT)
    xrw_install_man(${page} COMPONENT ${arg_COMPONENT})
  else()
    xrw_install_man(${page})
  endif()
endfunction()

# xrw_install_man(PAGE [COMPONENT name]): installs a manual page written in roff; its section
# is the file's extension (xrw-haul.1 goes to man1). Default component haul. The Debian
# build compresses it.
function(xrw_install_man page)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COMPONENT" "")
  if(NOT arg_COMPONENT)
    set(arg_COMPONENT haul)
  endif()
  get_filename_component(name "${page}" NAME)
  if(NOT name MATCHES "\\.([1-9])[a-z]*$")
    message(FATAL_ERROR "xrw_install_man: ${page} has no section number as its extension")
  endif()
  install(FILES "${page}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man${CMAKE_MATCH_1}" COMPONENT ${arg_COMPONENT})
endfunction()
