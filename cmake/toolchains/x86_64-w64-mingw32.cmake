# Cross build of the Windows DLL with MinGW-w64 (x86_64).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(RW_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${RW_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${RW_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${RW_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${RW_MINGW_PREFIX}-dlltool)

# Programs run on the build machine; nothing else is looked up.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# The static runtime: the DLL and the test programs need no MinGW DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
