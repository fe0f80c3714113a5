# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(DRAVO_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${DRAVO_MINGW_TRIPLE}-gcc-posix ${DRAVO_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${DRAVO_MINGW_TRIPLE}-g++-posix ${DRAVO_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${DRAVO_MINGW_TRIPLE}-windres)
find_program(CMAKE_AR NAMES ${DRAVO_MINGW_TRIPLE}-gcc-ar ${DRAVO_MINGW_TRIPLE}-ar)
find_program(CMAKE_RANLIB NAMES ${DRAVO_MINGW_TRIPLE}-gcc-ranlib ${DRAVO_MINGW_TRIPLE}-ranlib)

# Libraries and headers come from the mingw sysroot and from prefixes given in
# CMAKE_PREFIX_PATH (the static libcurl); programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${DRAVO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# Static archives only: the program must need no DLL beyond Windows' own.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(ZLIB_USE_STATIC_LIBS ON)
