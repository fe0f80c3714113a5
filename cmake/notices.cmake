# doc/LICENSES.txt for the Windows zip: the exe is linked statically, so the licence of
# every library inside it goes with it, each under a heading, with Windows line ends.
# The texts are those of the sources the libraries were built from: ours in third_party/,
# libcurl's COPYING kept beside it by scripts/build-windows.sh, and Debian's copyright
# records of the cross-built zlib and of the compiler's runtime (the C runtime start-up
# code and the threads library). The GCC runtime libraries are under the GCC Runtime
# Library Exception, which asks for no notice. A missing text stops the configuration:
# the zip is never packed without it.
find_file(DRAVO_CURL_COPYING COPYING PATHS ${CMAKE_PREFIX_PATH} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
set(dravo_text "dravo ${PROJECT_VERSION} for Windows: the licences of the libraries built into dravo.exe.\n")
function(dravo_notice heading path)
  if(NOT path OR NOT EXISTS "${path}")
    message(FATAL_ERROR "LICENSES.txt: no licence text for ${heading} (${path})")
  endif()
  file(READ "${path}" body)
  string(REPLACE "\r\n" "\n" body "${body}")
  set(dravo_text "${dravo_text}\n\n==== ${heading} ====\n\n${body}" PARENT_SCOPE)
endfunction()
dravo_notice("libdeflate 1.14, Debian's source package with our change (third_party/libdeflate)"
             "${CMAKE_CURRENT_SOURCE_DIR}/third_party/libdeflate/COPYING")
dravo_notice("libcurl, built from Debian's source package" "${DRAVO_CURL_COPYING}")
dravo_notice("zlib, Debian's package libz-mingw-w64-dev, as Debian records it"
             "/usr/share/doc/libz-mingw-w64-dev/copyright")
dravo_notice("the mingw-w64 runtime (start-up code, threads), Debian's package mingw-w64-common, as Debian records it"
             "/usr/share/doc/mingw-w64-common/copyright")
string(REPLACE "\n" "\r\n" dravo_text "${dravo_text}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/doc/LICENSES.txt "${dravo_text}")
