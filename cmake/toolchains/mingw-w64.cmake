# SPDX-License-Identifier: BSD-3-Clause
# Shared by the MinGW-w64 toolchain files, which set RW_MINGW_PREFIX first.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${RW_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${RW_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${RW_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${RW_MINGW_PREFIX}-dlltool)

# Programs run on the build machine; nothing else is looked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The static runtime: the DLL and the test programs need no MinGW DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
