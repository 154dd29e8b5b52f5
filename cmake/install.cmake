# SPDX-License-Identifier: BSD-3-Clause
# What `cmake --install` writes: everything under the install prefix except
# the PC/SC driver's configuration when the prefix is the system's (see
# src/pcsc/CMakeLists.txt); DESTDIR is honoured throughout.
#
# Components:
#   runtime  the shared library
#   dev      header, link, pkg-config and CMake files, librwdriver(3)
#   doc      the README, the licence and the changelog
#   tools    rwtool, rw-emulator and rwsniff with their man pages, the Wireshark dissector
#   pcsc     the PC/SC driver and its reader.conf.d template
# The Debian packages (cmake/packaging.cmake) add components that a plain
# install leaves out, whole or by component: runtime_deb, dev_deb and
# tools_deb (what Debian wants in /usr/share/doc/<package>) and pcsc_deb,
# the driver as its package lays it out.
include(CMakePackageConfigHelpers)

set(RW_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rwdriver)

install(TARGETS rwdriver EXPORT rwdriverTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/rwdriver.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# pkg-config. A program linked with the flags of a prefix of its own runs
# from there: the flags carry a run path to the library. The prefixes whose
# library folders the dynamic loader knows (/usr, and /usr/local once
# ldconfig has run) need none.
install(CODE "${RW_INSTALL_TIME}
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  rw_full_path(RW_INSTALL_FULL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" OR CMAKE_INSTALL_PREFIX STREQUAL \"/usr/local\")
    set(RW_PKG_RUNPATH \"\")
  else()
    set(RW_PKG_RUNPATH \"-Wl,-rpath,\\\${libdir} \")
  endif()
  rw_full_path(RW_INSTALL_FULL_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  rw_install_configured(\"${PROJECT_SOURCE_DIR}/cmake/rwdriver.pc.in\"
    \"${PROJECT_BINARY_DIR}/install-time/rwdriver.pc\" \"${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
  " COMPONENT dev)

# The CMake package: rwdriver::rwdriver, found relative to where it lies.
install(EXPORT rwdriverTargets NAMESPACE rwdriver::
  DESTINATION ${RW_CMAKE_PACKAGE_DIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/rwdriverConfig.cmake.in
  ${PROJECT_BINARY_DIR}/rwdriverConfig.cmake
  INSTALL_DESTINATION ${RW_CMAKE_PACKAGE_DIR})
# The SONAME changes with the major version; so does compatibility.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/rwdriverConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/rwdriverConfig.cmake ${PROJECT_BINARY_DIR}/rwdriverConfigVersion.cmake
  DESTINATION ${RW_CMAKE_PACKAGE_DIR} COMPONENT dev)

if(RW_BUILD_TOOLS)
  install(TARGETS rwtool rw-emulator rwsniff RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # The line's dissector, where Wireshark looks for the Lua plug-ins of the
  # prefix (Debian's: /usr/lib/<multiarch>/wireshark/plugins).
  install(FILES ${PROJECT_SOURCE_DIR}/tools/sniff/rwline.lua
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins COMPONENT tools)
endif()
