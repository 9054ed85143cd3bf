# 32-bit Windows with Debian's mingw-w64 cross compiler, its POSIX-thread variant: the
# win32-thread variant has no std::thread or std::mutex, which the library uses.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(SOCKETLIB_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${SOCKETLIB_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SOCKETLIB_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${SOCKETLIB_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${SOCKETLIB_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Everything of the compiler's own runtime is linked in: -static-libgcc -static-libstdc++
# alone still leaves the programs and the DLL needing libwinpthread-1.dll.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
