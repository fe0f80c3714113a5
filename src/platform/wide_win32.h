#pragma once
// UTF-8 <-> UTF-16 for the Windows halves of the platform seam. Invalid input
// becomes U+FFFD rather than failing.
#include <string>
#include <string_view>

namespace dravo::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace dravo::platform
