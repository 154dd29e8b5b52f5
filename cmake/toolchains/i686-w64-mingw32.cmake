# SPDX-License-Identifier: BSD-3-Clause
# Cross build of the Windows DLL with MinGW-w64 (i686).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(RW_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
