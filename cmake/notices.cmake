# doc/LICENSES.txt for the Windows zip: the exe is linked statically, so the licence of
# every library inside it goes with it, each under a heading, with Windows line ends.
# The texts are those of the sources the libraries were built from: ours in third_party/,
# libcurl's COPYING kept beside it by scripts/build-windows.sh, and Debian's copyright
# records of the cross-built zlib and of the compiler's runtime (the C runtime start-up
# code and the threads library). The GCC runtime libraries are under the GCC Runtime
# Library Exception, which asks for no notice. A missing text stops the configuration:
# the zip is never packed without it.
find_file(DRAVO_CURL_COPYING COPYING PATHS ${CMAKE_PREFIX_PATH} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
set(dravo_notices
  "libdeflate 1.14, Debian's source package with our change (third_party/libdeflate)"
  "${CMAKE_CURRENT_SOURCE_DIR}/third_party/libdeflate/COPYING"
  "libcurl, built from Debian's source package"
  "${DRAVO_CURL_COPYING}"
  "zlib, Debian's package libz-mingw-w64-dev, as Debian records it"
  "/usr/share/doc/libz-mingw-w64-dev/copyright"
  "the mingw-w64 runtime (start-up code, threads), Debian's package mingw-w64-common, as Debian records it"
  "/usr/share/doc/mingw-w64-common/copyright")
set(dravo_text "dravo ${PROJECT_VERSION} for Windows: the licences of the libraries built into dravo.exe.\n")
list(LENGTH dravo_notices dravo_n)
math(EXPR dravo_last "${dravo_n} - 1")
foreach(i RANGE 0 ${dravo_last} 2)
  math(EXPR j "${i} + 1")
  list(GET dravo_notices ${i} dravo_heading)
  list(GET dravo_notices ${j} dravo_file)
  if(NOT dravo_file OR NOT EXISTS "${dravo_file}")
    message(FATAL_ERROR "LICENSES.txt: no licence text for ${dravo_heading} (${dravo_file})")
  endif()
  file(READ "${dravo_file}" dravo_body)
  string(REPLACE "\r\n" "\n" dravo_body "${dravo_body}")
  string(APPEND dravo_text "\n\n==== ${dravo_heading} ====\n\n${dravo_body}")
endforeach()
string(REPLACE "\n" "\r\n" dravo_text "${dravo_text}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/doc/LICENSES.txt "${dravo_text}")
