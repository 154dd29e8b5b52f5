# SPDX-License-Identifier: BSD-3-Clause
# rwdriver.dll: the listed exports by their plain names with their ordinals,
# the entry point DllMain, the static runtime (set by the toolchain files),
# and an import library for C and C++ callers.
set(RW_DEF ${RW_EXPORTS_DIR}/rwdriver.def)
set(RW_DLL_DIR ${PROJECT_BINARY_DIR}/bin)

add_library(rwdriver SHARED win32/entry_win32.cpp ${RW_DEF})
target_compile_options(rwdriver PRIVATE ${RW_CORE_FLAGS})
target_link_libraries(rwdriver PRIVATE
  "$<LINK_LIBRARY:WHOLE_ARCHIVE,rw_interface,rw_apdu>"
  rw_reader rw_t1 rw_link rw::platform)
set_target_properties(rwdriver PROPERTIES
  LINK_LIBRARY_OVERRIDE_rw_interface WHOLE_ARCHIVE
  LINK_LIBRARY_OVERRIDE_rw_apdu WHOLE_ARCHIVE
  PREFIX ""
  RUNTIME_OUTPUT_DIRECTORY ${RW_DLL_DIR}
  # The linker's own import library is not the one to ship (see below).
  ARCHIVE_OUTPUT_NAME rwdriver-ld
  LINK_DEPENDS ${RW_DEF})
target_link_options(rwdriver PRIVATE -Wl,--no-undefined)

# The import library, made by dlltool. On 32-bit Windows the functions are
# __stdcall, so callers refer to _RW_Open@4 and so on, while the DLL exports
# the plain names: the .def for dlltool carries the decorated names, and -k
# makes the import entries use the plain ones. The linker's own import
# library has only the plain names, which stdcall callers cannot link to.
set(RW_IMPORT_LIB ${RW_DLL_DIR}/librwdriver.dll.a)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_link_options(rwdriver PRIVATE -Wl,--enable-stdcall-fixup)
  set(RW_IMPORT_DEF ${RW_EXPORTS_DIR}/rwdriver-stdcall.def)
  set(RW_DLLTOOL_FLAGS -k)
else()
  set(RW_IMPORT_DEF ${RW_DEF})
  set(RW_DLLTOOL_FLAGS)
endif()

add_custom_command(
  OUTPUT ${RW_IMPORT_LIB}
  COMMAND ${CMAKE_DLLTOOL} ${RW_DLLTOOL_FLAGS} -d ${RW_IMPORT_DEF} -D rwdriver.dll -l ${RW_IMPORT_LIB}
  DEPENDS ${RW_IMPORT_DEF}
  COMMENT "Import library for rwdriver.dll"
  VERBATIM)
add_custom_target(rwdriver_import_lib ALL DEPENDS ${RW_IMPORT_LIB})
add_dependencies(rwdriver_import_lib rwdriver)

# What a program links to use the DLL through its import library.
add_library(rwdriver_import INTERFACE)
add_dependencies(rwdriver_import rwdriver_import_lib)
target_include_directories(rwdriver_import INTERFACE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(rwdriver_import INTERFACE ${RW_IMPORT_LIB})

# The same name as find_package gives on Linux; on Windows the DLL is used
# through its import library.
target_include_directories(rwdriver PUBLIC ${PROJECT_SOURCE_DIR}/include)
add_library(rwdriver::rwdriver ALIAS rwdriver_import)
