// Lexical path cleaning, joining and relative paths, for both syntaxes. Properties:
// cleaning twice changes nothing, and a relative Windows path never cleans to a path
// that starts with a drive name ("a\..\c:" gives ".\c:"). Fields: a path and a second one.
#include <cstddef>
#include <cstdint>

#include "archive/paths.h"
#include "fuzz_input.h"
#include "util/windows_path.h"

using namespace dravo;
using archive::PathStyle;

namespace {

bool startsWithDrive(const std::string& p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::fields(data, size);
  const std::string a = fuzz::field(f, 0), b = fuzz::field(f, 1);
  for (PathStyle style : {PathStyle::Posix, PathStyle::Windows}) {
    const std::string once = archive::cleanPath(a, style);
    DRAVO_FUZZ_CHECK(archive::cleanPath(once, style) == once);
    if (style == PathStyle::Windows && !startsWithDrive(a) && !(a.size() >= 1 && isWindowsSeparator(a[0]))) {
      DRAVO_FUZZ_CHECK(!startsWithDrive(once));
    }
    (void)archive::joinPath(a, b, style);
    (void)archive::relativePath(a, b, style);
    (void)archive::entryName(a, b, style);
  }
  return 0;
}
