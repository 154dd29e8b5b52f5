# SPDX-License-Identifier: BSD-3-Clause
# Run by CPack once the Debian packages are made (CPACK_POST_BUILD_SCRIPTS):
# adds what CPack has no setting for, and packs each package again with
# dpkg-deb, which clamps every time stamp to SOURCE_DATE_EPOCH when it is set.
#   CPACK_RW_MULTIARCH_SAME       packages that get "Multi-Arch: same"
#   CPACK_RW_NO_LDCONFIG_SCRIPTS  packages whose CPack postinst and postrm only
#                                 call ldconfig: dropped, the trigger does it
find_program(RW_DPKG_DEB dpkg-deb REQUIRED)

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  get_filename_component(name "${deb}" NAME_WE)
  set(tree "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/rw-finish/${name}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND "${RW_DPKG_DEB}" --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(READ "${tree}/DEBIAN/control" control)
  if(NOT control MATCHES "(^|\n)Package: ([^\n]+)")
    message(FATAL_ERROR "${deb}: no Package field")
  endif()
  set(package "${CMAKE_MATCH_2}")

  if(package IN_LIST CPACK_RW_MULTIARCH_SAME AND NOT control MATCHES "(^|\n)Multi-Arch:")
    string(REGEX REPLACE "(Architecture: [^\n]+\n)" "\\1Multi-Arch: same\n" control "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
  endif()

  if(package IN_LIST CPACK_RW_NO_LDCONFIG_SCRIPTS)
    foreach(script postinst postrm)
      set(path "${tree}/DEBIAN/${script}")
      if(EXISTS "${path}")
        file(STRINGS "${path}" lines)
        list(FILTER lines EXCLUDE REGEX "^(#!/bin/sh|set -e|[ \t]*ldconfig|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|fi|)$")
        if(lines)
          message(FATAL_ERROR "${deb}: ${script} does more than call ldconfig: ${lines}")
        endif()
        file(REMOVE "${path}")
      endif()
    endforeach()
  endif()

  execute_process(COMMAND "${RW_DPKG_DEB}" --root-owner-group --build "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
