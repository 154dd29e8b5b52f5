# SPDX-License-Identifier: BSD-3-Clause
# Debian packages with CPack, one per install component:
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-deb --target package
# (the prefix /usr gives the multiarch library folder of GNUInstallDirs).
set(RW_PACKAGE_MAINTAINER "rwdriver authors <rwdriver@example.org>" CACHE STRING
  "Maintainer of the Debian packages, as \"Name <address>\"")

# What every package carries in /usr/share/doc/<package>: the copyright and
# the changelog, as Debian wants them. Installed for CPack only (a component
# install), not by a plain cmake --install.
string(TIMESTAMP RW_DEBIAN_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${RW_GZIP} -9nkf changelog
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/debian
  VERBATIM)
add_custom_target(rw_debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog.gz)

set(RW_DEB_runtime librwdriver0)
set(RW_DEB_dev librwdriver-dev)
set(RW_DEB_pcsc libifd-rwdriver)
set(RW_DEB_tools rwdriver-tools)
set(CPACK_COMPONENTS_ALL runtime dev tools)
if(TARGET ifd-rwdriver)
  list(APPEND CPACK_COMPONENTS_ALL pcsc)
endif()
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${RW_DEB_${component}})
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${RW_DEB_${component}}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME rwdriver)
set(CPACK_PACKAGE_VENDOR "the rwdriver authors")
set(CPACK_PACKAGE_CONTACT ${RW_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Each package's description starts with its own synopsis; a global summary
# would be put in front of every one.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")

set(RW_DEB_ABOUT
  "librwdriver drives a serial (RS-232) contact smart-card reader on COM1 to
COM4 through eight C functions: open the reader, sense and eject the card,
activate it (power-up, Answer-to-Reset, PPS, block size), exchange APDUs with
T=0 and T=1 cards, and deactivate it. It speaks ISO/IEC 7816-3 T=1 blocks to
the reader at 9600 bit/s, 8E1.")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "driver library for a serial contact smart-card reader
${RW_DEB_ABOUT}

This package holds the shared library.")
# shlibs, so that programs linking the library depend on this package, and
# the ldconfig trigger. (CPack adds maintainer scripts that call ldconfig as
# well, which lintian warns about; the trigger is what Debian asks for.)
set(dir ${PROJECT_BINARY_DIR}/debian/runtime)
file(WRITE ${dir}/shlibs "librwdriver ${PROJECT_VERSION_MAJOR} librwdriver0 (>= ${PROJECT_VERSION})\n")
file(WRITE ${dir}/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${dir}/shlibs ${dir}/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "librwdriver0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "driver library for a serial smart-card reader (development files)
${RW_DEB_ABOUT}

This package holds the header, the link to the library, the pkg-config file,
the CMake package (target rwdriver::rwdriver), the manual page
librwdriver(3) and the project's README and changelog.")

set(CPACK_DEBIAN_PCSC_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PCSC_PACKAGE_DEPENDS pcscd)
set(CPACK_DEBIAN_PCSC_DESCRIPTION "PC/SC driver for a serial contact smart-card reader
${RW_DEB_ABOUT}

This package holds the reader driver that the PC/SC daemon pcscd loads, with
the library built in. A serial reader cannot be detected: name its device in
the template /etc/reader.conf.d/rwdriver.conf, which is all comments until
then, and restart pcscd.")
# The template is the user's to complete: a conffile, kept on upgrades.
if(TARGET ifd-rwdriver)
  get_property(conf GLOBAL PROPERTY RW_PCSC_PACKAGED_CONF)
  file(WRITE ${PROJECT_BINARY_DIR}/debian/pcsc/conffiles "${conf}\n")
  set(CPACK_DEBIAN_PCSC_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/pcsc/conffiles)
endif()

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tools for a serial contact smart-card reader
${RW_DEB_ABOUT}

This package holds rwtool, which senses, activates and ejects the card and
exchanges APDUs with it from the command line; rw-emulator, an emulated
reader with a T=0 or T=1 card on a pseudo-terminal, with faults to order;
and rwsniff, which stands between any program and a real reader and shows
every frame decoded.")

include(CPack)
