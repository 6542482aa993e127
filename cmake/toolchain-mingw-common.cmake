# The MinGW-w64 cross toolchain of Debian, for the triple that the including
# toolchain file sets in KRT_MINGW_TRIPLE. The win32-threads variant: the
# system uses no threads, and it needs no threading runtime beside the program.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${KRT_MINGW_TRIPLE}-gcc-win32)
set(CMAKE_CXX_COMPILER ${KRT_MINGW_TRIPLE}-g++-win32)
set(CMAKE_RC_COMPILER ${KRT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KRT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static, so the program runs on a machine without the toolchain's runtime.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
