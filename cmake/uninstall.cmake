# SPDX-License-Identifier: BSD-3-Clause
# The uninstall target: removes every file that an install from this build
# folder wrote (install_manifest*.txt, the whole install and each component),
# then the folders that install created, where they are empty now. Folders
# that were there before the install stay, even when empty. With DESTDIR,
# the files below that stage are removed (the same DESTDIR as the install's).
#
#   cmake -DRW_BUILD_DIR=<build folder> -P cmake/uninstall.cmake
if(NOT RW_BUILD_DIR)
  message(FATAL_ERROR "RW_BUILD_DIR: the build folder whose install to undo")
endif()
file(GLOB manifests "${RW_BUILD_DIR}/install_manifest*.txt")
if(NOT manifests)
  message(STATUS "Nothing to uninstall: no install_manifest*.txt in ${RW_BUILD_DIR}")
  return()
endif()
# A staged install (DESTDIR) is undone below the same stage.
set(stage "$ENV{DESTDIR}")
foreach(manifest IN LISTS manifests)
  file(STRINGS "${manifest}" files)
  list(TRANSFORM files PREPEND "${stage}")
  foreach(f IN LISTS files)
    if(EXISTS "${f}" OR IS_SYMLINK "${f}")
      message(STATUS "Removing ${f}")
      file(REMOVE "${f}")
      if(EXISTS "${f}" OR IS_SYMLINK "${f}")
        message(FATAL_ERROR "could not remove ${f}")
      endif()
    endif()
  endforeach()
  file(REMOVE "${manifest}")
endforeach()

file(GLOB lists "${RW_BUILD_DIR}/install_dirs*.txt")
set(dirs "")
foreach(list IN LISTS lists)
  file(STRINGS "${list}" more)
  list(APPEND dirs ${more})
endforeach()
list(REMOVE_DUPLICATES dirs)
# Deepest first, so that a parent is empty once its children are gone.
list(SORT dirs ORDER DESCENDING)
foreach(dir IN LISTS dirs)
  if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
    file(GLOB left LIST_DIRECTORIES true "${dir}/*" "${dir}/.*")
    if(left)
      message(STATUS "Keeping ${dir}: not empty")
    else()
      message(STATUS "Removing ${dir}/")
      file(REMOVE_RECURSE "${dir}")
    endif()
  endif()
endforeach()
file(REMOVE ${lists})
