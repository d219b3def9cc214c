# SPDX-License-Identifier: Apache-2.0
# Run by `cmake --install` (see xrw/CMakeLists.txt): writes the pkg-config file for the
# prefix of this installation and installs it. The callers set xrw_pc_libdir and
# xrw_pc_includedir (relative to the prefix, or absolute), PROJECT_DESCRIPTION and
# PROJECT_VERSION.

function(xrw_install_pkgconfig template workdir)
  string(REGEX REPLACE "/+$" "" xrw_pc_prefix "${CMAKE_INSTALL_PREFIX}")
  if(xrw_pc_prefix STREQUAL "")
    set(xrw_pc_prefix "/")
  endif()
  set(xrw_pc_libdir_install "${xrw_pc_libdir}")
  foreach(dir xrw_pc_libdir xrw_pc_includedir)
    if(NOT IS_ABSOLUTE "${${dir}}")
      set(${dir} "\${prefix}/${${dir}}")
    endif()
  endforeach()
  configure_file("${template}" "${workdir}/xrwhaulcontrol.pc" @ONLY)
  if(NOT IS_ABSOLUTE "${xrw_pc_libdir_install}")
    set(xrw_pc_libdir_install "${CMAKE_INSTALL_PREFIX}/${xrw_pc_libdir_install}")
  endif()
  file(INSTALL DESTINATION "${xrw_pc_libdir_install}/pkgconfig" TYPE FILE FILES "${workdir}/xrwhaulcontrol.pc")
endfunction()
