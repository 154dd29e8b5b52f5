# SPDX-License-Identifier: BSD-3-Clause
# Included by the install scripts (cmake --install, CPack). Files that name
# installed paths are written here, at install time, so that they name the
# prefix of this install (cmake --install --prefix) and not only the one the
# build was configured with. Macros, not functions: file(INSTALL) records
# what it writes in the install manifest of the calling scope.

# rw_full_path(OUT PATH): PATH as it is, when absolute, else under the prefix.
macro(rw_full_path out path)
  if(IS_ABSOLUTE "${path}")
    set(${out} "${path}")
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${path}")
  endif()
endmacro()

# rw_install_configured(TEMPLATE STAGED DESTINATION): TEMPLATE with its
# @VARIABLES@ replaced, written to STAGED in the build tree and installed
# into the folder DESTINATION (absolute, or under the prefix).
macro(rw_install_configured template staged destination)
  set(RW_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
  file(READ "${template}" rw_template_text)
  file(CONFIGURE OUTPUT "${staged}" CONTENT "${rw_template_text}" @ONLY)
  rw_full_path(rw_destination "${destination}")
  file(INSTALL DESTINATION "${rw_destination}" TYPE FILE FILES "${staged}")
endmacro()

# rw_install_begin(DESTINATIONS...): notes which of the folders an install
# may create (the destinations and their parents, relative ones under the
# prefix) do not exist yet. Skipped for a staged install (DESTDIR): what is
# staged is not undone by the uninstall target.
macro(rw_install_begin)
  set(RW_INSTALL_NEW_DIRS "")
  if("$ENV{DESTDIR}" STREQUAL "")
    foreach(rw_dir ${ARGN})
      rw_full_path(rw_dir "${rw_dir}")
      while(NOT rw_dir STREQUAL "/" AND NOT IS_DIRECTORY "${rw_dir}")
        list(APPEND RW_INSTALL_NEW_DIRS "${rw_dir}")
        get_filename_component(rw_dir "${rw_dir}" DIRECTORY)
      endwhile()
    endforeach()
    list(REMOVE_DUPLICATES RW_INSTALL_NEW_DIRS)
  endif()
endmacro()

# rw_install_end(BUILD_DIR): writes the folders that this install created
# beside its manifest, so that the uninstall target removes them too.
macro(rw_install_end build_dir)
  if("$ENV{DESTDIR}" STREQUAL "")
    set(rw_created "")
    foreach(rw_dir IN LISTS RW_INSTALL_NEW_DIRS)
      if(IS_DIRECTORY "${rw_dir}")
        string(APPEND rw_created "${rw_dir}\n")
      endif()
    endforeach()
    if(CMAKE_INSTALL_COMPONENT)
      set(rw_dirs_file "${build_dir}/install_dirs_${CMAKE_INSTALL_COMPONENT}.txt")
    else()
      set(rw_dirs_file "${build_dir}/install_dirs.txt")
    endif()
    # Folders an earlier install created stay listed until uninstalled.
    if(EXISTS "${rw_dirs_file}")
      file(READ "${rw_dirs_file}" rw_earlier)
      string(APPEND rw_created "${rw_earlier}")
    endif()
    file(WRITE "${rw_dirs_file}" "${rw_created}")
  endif()
endmacro()
