# The build's own checks, each an option that is off by default so that a developer's
# build does not break on a newer compiler's new warning; CI turns them on
# (scripts/build.sh and friends read the environment, .ci/run sets it).
#   DRAVO_WERROR    our sources and the tests build with -Wall -Wextra -Werror
#   DRAVO_SANITIZE  clang's AddressSanitizer and UndefinedBehaviorSanitizer on every
#                   target (leaks included), stopping at the first finding
#   DRAVO_FUZZ      the libFuzzer targets in fuzz/ (clang only; implies the sanitizers)
#   DRAVO_TSAN      clang's ThreadSanitizer on every target (not with the two above)
option(DRAVO_WERROR "Treat compiler warnings in our sources and tests as errors" OFF)
option(DRAVO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(DRAVO_FUZZ "Build the fuzz targets in fuzz/ (clang)" OFF)
option(DRAVO_TSAN "Build with ThreadSanitizer (clang)" OFF)

if((DRAVO_SANITIZE OR DRAVO_FUZZ) AND NOT (CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND CMAKE_C_COMPILER_ID MATCHES "Clang"))
  message(FATAL_ERROR "DRAVO_SANITIZE and DRAVO_FUZZ need clang (CC=clang CXX=clang++)")
endif()

if(DRAVO_SANITIZE OR DRAVO_FUZZ)
  # Every object, the library's included, so that a finding anywhere is reported with
  # its stack; UBSan findings stop the program like ASan's do.
  set(DRAVO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer -g)
  add_compile_options(${DRAVO_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()
if(DRAVO_TSAN)
  if(DRAVO_SANITIZE OR DRAVO_FUZZ OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "DRAVO_TSAN needs clang and goes without DRAVO_SANITIZE and DRAVO_FUZZ")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
endif()
if(DRAVO_FUZZ)
  # Coverage feedback from the library too, not only from the fuzz targets themselves.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Warnings for one of our targets.
function(dravo_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE -Wall -Wextra)
    if(DRAVO_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
