# SPDX-License-Identifier: BSD-3-Clause
# The Windows zip, rwdriver-<version>-win32.zip or -win64.zip:
#   cmake --build build-win32 --target package
# bin/rwdriver.dll, lib/librwdriver.dll.a (the import library for MinGW),
# lib/rwdriver.def (the DLL's exports and ordinals), include/rwdriver.h,
# examples/windows-app.c, and the Windows README, licence and changelog.
get_target_property(import_lib rwdriver_import INTERFACE_LINK_LIBRARIES)
get_target_property(sources rwdriver SOURCES)
list(FILTER sources INCLUDE REGEX "\\.def$")

install(TARGETS rwdriver RUNTIME DESTINATION bin COMPONENT zip
  # The linker's own import library is not the one to ship.
  ARCHIVE DESTINATION unused COMPONENT unused EXCLUDE_FROM_ALL)
install(FILES ${import_lib} ${sources} DESTINATION lib COMPONENT zip)
install(FILES ${PROJECT_SOURCE_DIR}/include/rwdriver.h DESTINATION include COMPONENT zip)
# A README for Windows (calling the DLL, the ports, the example), not the
# project's, which is about building on Linux.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/CHANGELOG.md DESTINATION . COMPONENT zip)
install(FILES ${PROJECT_SOURCE_DIR}/docs/examples/windows-app.c DESTINATION examples COMPONENT zip)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(bits 32)
else()
  set(bits 64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME rwdriver)
set(CPACK_PACKAGE_FILE_NAME rwdriver-${PROJECT_VERSION}-win${bits})
set(CPACK_COMPONENTS_ALL zip)
set(CPACK_STRIP_FILES ON)
include(CPack)
