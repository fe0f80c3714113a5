#pragma once
// GCC 12 at -O2 and above reports -Wrestrict on some std::string concatenations and
// assignments of short literals ("may overlap up to ... bytes"): a false positive of the
// library's inlined copy, since the strings involved never share storage. The statement
// where it fires sits between these two; other compilers see nothing.
#if defined(__GNUC__) && !defined(__clang__)
#define DRAVO_GCC_RESTRICT_FALSE_POSITIVE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define DRAVO_GCC_RESTRICT_FALSE_POSITIVE_END _Pragma("GCC diagnostic pop")
#else
#define DRAVO_GCC_RESTRICT_FALSE_POSITIVE_BEGIN
#define DRAVO_GCC_RESTRICT_FALSE_POSITIVE_END
#endif
