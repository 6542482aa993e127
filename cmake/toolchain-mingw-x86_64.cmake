# Cross-builds the driver for 64-bit Windows with Debian's MinGW-w64 (x86-64):
# the 32-bit program runs there under WoW64, but a kernel driver must be 64-bit.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KRT_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
