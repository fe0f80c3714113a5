#pragma once
// UTF-8 <-> UTF-16 for the Windows halves of the platform seam. Invalid input
// becomes U+FFFD rather than failing.
#include <string>
#include <string_view>

namespace dravo::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A UTF-8 path as the wide file API takes it. An absolute path too long for the
// classic limit gets the "\\?\" form, which has no length limit.
std::wstring widePath(std::string_view utf8);

}  // namespace dravo::platform
