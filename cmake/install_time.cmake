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
