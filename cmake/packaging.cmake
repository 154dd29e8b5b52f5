# SPDX-License-Identifier: BSD-3-Clause
# Debian packages with CPack, one per group of install components:
#   cmake -S . -B build-deb -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=Release
#   cmake --build build-deb --target package
# (the prefix /usr gives the multiarch library folder of GNUInstallDirs).
set(RW_PACKAGE_MAINTAINER "rwdriver authors <rwdriver@example.org>" CACHE STRING
  "Maintainer of the Debian packages, as \"Name <address>\"")

# Each package is a group: the component of a plain install and one with
# what only the package holds (<component>_deb, left out of a plain install,
# of a component's too). The driver's package takes pcsc_deb alone, the
# driver with its configuration laid out as Debian wants it (src/pcsc); the
# component pcsc is the plain install's.
set(RW_DEB_runtime librwdriver0)
set(RW_DEB_dev librwdriver-dev)
set(RW_DEB_tools rwdriver-tools)
set(RW_DEB_pcsc libifd-rwdriver)
set(groups runtime dev)
if(TARGET rwtool)
  list(APPEND groups tools)
endif()
set(CPACK_COMPONENTS_ALL "")
foreach(group IN LISTS groups)
  string(TOUPPER ${group} upper)
  list(APPEND CPACK_COMPONENTS_ALL ${group} ${group}_deb)
  set(CPACK_COMPONENT_${upper}_GROUP ${group})
  set(CPACK_COMPONENT_${upper}_DEB_GROUP ${group})
endforeach()
if(TARGET ifd-rwdriver)
  list(APPEND groups pcsc)
  list(APPEND CPACK_COMPONENTS_ALL pcsc_deb)
  set(CPACK_COMPONENT_PCSC_DEB_GROUP pcsc)
endif()
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)

# What every package carries in /usr/share/doc/<package>: the copyright and
# the changelog, as Debian wants them. The changelog is written when the
# package is made, so that its date is SOURCE_DATE_EPOCH of that step, when
# set (string(TIMESTAMP) reads it).
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)
foreach(group IN LISTS groups)
  string(TOUPPER ${group} upper)
  set(package ${RW_DEB_${group}})
  set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
  set(doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES ${PROJECT_BINARY_DIR}/debian/copyright DESTINATION ${doc} COMPONENT ${group}_deb EXCLUDE_FROM_ALL)
  install(CODE "${RW_INSTALL_TIME}
  string(TIMESTAMP RW_DEBIAN_DATE \"%a, %d %b %Y %H:%M:%S +0000\" UTC)
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(RW_PACKAGE_MAINTAINER \"${RW_PACKAGE_MAINTAINER}\")
  set(staged \"${PROJECT_BINARY_DIR}/debian/${group}/changelog\")
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in\" text)
  file(CONFIGURE OUTPUT \"\${staged}\" CONTENT \"\${text}\" @ONLY)
  # -n: no name or time stamp in the gzip header.
  execute_process(COMMAND \"${RW_GZIP}\" -9nkf \"\${staged}\" COMMAND_ERROR_IS_FATAL ANY)
  rw_full_path(dir \"${doc}\")
  file(INSTALL DESTINATION \"\${dir}\" TYPE FILE FILES \"\${staged}.gz\")
  " COMPONENT ${group}_deb EXCLUDE_FROM_ALL)
endforeach()
# The -dev package's documentation: the short README, which points to the
# guides and man pages, and the project's changelog, in the folder named
# after it.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${RW_DEB_dev} COMPONENT dev_deb EXCLUDE_FROM_ALL)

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
# shlibs and symbols, so that programs linking the library depend on this
# package (the symbols from the export list, all there since 0.1.0), and the
# ldconfig trigger. CPack's own maintainer scripts, which call ldconfig as
# well, are dropped when the packages are finished (debian_finish.cmake).
set(dir ${PROJECT_BINARY_DIR}/debian/runtime)
file(WRITE ${dir}/shlibs "librwdriver ${PROJECT_VERSION_MAJOR} librwdriver0 (>= ${PROJECT_VERSION})\n")
file(WRITE ${dir}/triggers "activate-noawait ldconfig\n")
file(STRINGS ${PROJECT_SOURCE_DIR}/src/interface/exports.txt exports REGEX "^RW_")
set(symbols "librwdriver.so.${PROJECT_VERSION_MAJOR} librwdriver0 #MINVER#\n* Build-Depends-Package: librwdriver-dev\n")
foreach(line IN LISTS exports)
  string(REGEX MATCH "^RW_[A-Za-z0-9_]+" name "${line}")
  string(APPEND symbols " ${name}@Base 0.1.0\n")
endforeach()
file(WRITE ${dir}/symbols "${symbols}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${dir}/shlibs ${dir}/symbols ${dir}/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "librwdriver0 (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "driver library for a serial smart-card reader (development files)
${RW_DEB_ABOUT}

This package holds the header, the link to the library, the pkg-config file,
the CMake package (target rwdriver::rwdriver), the manual page
librwdriver(3) and the project's README and changelog.")

set(CPACK_DEBIAN_PCSC_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PCSC_PACKAGE_DEPENDS pcscd)
# pcscd depends on "libccid | pcsc-ifd-handler": any reader driver will do.
set(CPACK_DEBIAN_PCSC_PACKAGE_PROVIDES pcsc-ifd-handler)
set(CPACK_DEBIAN_PCSC_DESCRIPTION "PC/SC driver for a serial contact smart-card reader
${RW_DEB_ABOUT}

This package holds the reader driver that the PC/SC daemon pcscd loads, with
the library built in. A serial reader cannot be detected: name its device in
/etc/libifd-rwdriver/reader.conf, which is all comments until then, run
dpkg-reconfigure libifd-rwdriver and restart pcscd (see README.Debian).")
# The administrator's configuration is the conffile; postinst copies it into
# pcscd's folder and postrm takes the copy away, so that a removed driver is
# named nowhere pcscd looks.
if(TARGET ifd-rwdriver)
  set(dir ${PROJECT_BINARY_DIR}/debian/pcsc)
  file(WRITE ${dir}/conffiles "/etc/libifd-rwdriver/reader.conf\n")
  foreach(script postinst postrm)
    file(COPY ${PROJECT_SOURCE_DIR}/packaging/debian/libifd-rwdriver/${script} DESTINATION ${dir}
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endforeach()
  set(CPACK_DEBIAN_PCSC_PACKAGE_CONTROL_EXTRA ${dir}/conffiles ${dir}/postinst ${dir}/postrm)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/libifd-rwdriver/README.Debian
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${RW_DEB_pcsc} COMPONENT pcsc_deb EXCLUDE_FROM_ALL)
  get_property(driver_dir GLOBAL PROPERTY RW_PCSC_DRIVER_INSTALL_DIR)
  get_property(friendly GLOBAL PROPERTY RW_PCSC_FRIENDLY_NAME)
  install(CODE "${RW_INSTALL_TIME}
  set(RW_PCSC_FRIENDLY_NAME \"${friendly}\")
  rw_full_path(RW_PCSC_FULL_DRIVER_DIR \"${driver_dir}\")
  rw_install_configured(\"${PROJECT_SOURCE_DIR}/packaging/debian/libifd-rwdriver/reader.conf.in\"
    \"${dir}/reader.conf\" /etc/libifd-rwdriver)
  " COMPONENT pcsc_deb EXCLUDE_FROM_ALL)
endif()

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "command-line tools for a serial contact smart-card reader
${RW_DEB_ABOUT}

This package holds rwtool, which senses, activates and ejects the card and
exchanges APDUs with it from the command line; rw-emulator, an emulated
reader with a T=0 or T=1 card on a pseudo-terminal, with faults to order;
and rwsniff, which stands between any program and a real reader and shows
every frame decoded.")

# Multi-Arch and the maintainer scripts CPack cannot be told about.
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/debian_finish.cmake)
set(CPACK_RW_MULTIARCH_SAME ${RW_DEB_runtime} ${RW_DEB_dev})
set(CPACK_RW_NO_LDCONFIG_SCRIPTS ${RW_DEB_runtime})

include(CPack)
