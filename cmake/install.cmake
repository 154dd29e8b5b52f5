# SPDX-License-Identifier: BSD-3-Clause
# What `cmake --install` writes: everything under the install prefix except
# the PC/SC driver's configuration when the prefix is the system's (see
# src/pcsc/CMakeLists.txt); DESTDIR is honoured throughout.
#
# Components, one Debian package each (cmake/packaging.cmake):
#   runtime  the shared library
#   dev      header, link, pkg-config and CMake files, librwdriver(3), the docs
#   tools    rwtool, rw-emulator and rwsniff with their man pages
#   pcsc     the PC/SC driver and its reader.conf.d template
include(CMakePackageConfigHelpers)

set(RW_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/rwdriver)

install(TARGETS rwdriver EXPORT rwdriverTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/include/rwdriver.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# pkg-config
install(CODE "${RW_INSTALL_TIME}
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  rw_full_path(RW_INSTALL_FULL_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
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

install(TARGETS rwtool rw-emulator rwsniff RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
