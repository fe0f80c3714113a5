# Cross build for 64-bit ARM Linux with Debian's gcc-aarch64-linux-gnu (static executable).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(DRAVO_CROSS_TRIPLE aarch64-linux-gnu)
find_program(CMAKE_C_COMPILER NAMES ${DRAVO_CROSS_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${DRAVO_CROSS_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_AR NAMES ${DRAVO_CROSS_TRIPLE}-gcc-ar ${DRAVO_CROSS_TRIPLE}-ar)
find_program(CMAKE_RANLIB NAMES ${DRAVO_CROSS_TRIPLE}-gcc-ranlib ${DRAVO_CROSS_TRIPLE}-ranlib)

# Libraries and headers come from the cross sysroot and from the prefixes given in
# CMAKE_PREFIX_PATH (the static libraries); programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${DRAVO_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
