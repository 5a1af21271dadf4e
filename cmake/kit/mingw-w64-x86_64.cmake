# Cross build of a 64-bit Windows host with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix):
#   cmake -S . -B build -DCMAKE_TOOLCHAIN_FILE=<kit>/toolchain/mingw-w64-x86_64.cmake
# find_package(qzusbizcomm CONFIG) then finds this kit; CMAKE_PREFIX_PATH or
# qzusbizcomm_DIR may name another.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries, headers and packages come from the target's roots only, never
# from the build machine's own /usr. The prefixes given and this kit count as
# roots of their own: a prefix outside every root would be searched under
# /usr/x86_64-w64-mingw32 and never found.
get_filename_component(_qzusbizcomm_kit "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${CMAKE_PREFIX_PATH} "${_qzusbizcomm_kit}")
unset(_qzusbizcomm_kit)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
