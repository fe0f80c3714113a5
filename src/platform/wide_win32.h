#pragma once
// UTF-8 <-> UTF-16 for the Windows halves of the platform seam, without loss: a name
// holding a lone surrogate (which NTFS allows) comes back to the same code units, so the
// file listed is the file opened (util/utf16.h). Other invalid UTF-8 becomes U+FFFD.
#include <string>
#include <string_view>

namespace dravo::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// A path as the wide file API takes it: one whose full form is too long for the classic
// limit (relative, drive-absolute or UNC) gets the "\\?\" form, which has none
// (platform/long_path.h).
std::wstring widePath(std::string_view utf8);
std::wstring longPath(std::wstring_view path);

// The full path of `utf8`, as the system resolves it typed as it is, in the literal
// "\\?\" form, to which names can be appended to be taken as they stand. A path without
// such a form (already literal, a device path) is given as widePath gives it.
std::wstring literalPath(std::string_view utf8);

}  // namespace dravo::platform
