#pragma once
// Windows paths past the classic length limit, as pure text functions (no system call),
// so that every form is tested on every platform. The Windows half of the platform seam
// passes each path it opens through longPathForm.
//
// The wide file API takes a path of any length in the verbatim form: "\\?\C:\dir\file"
// or "\\?\UNC\server\share\dir\file". Such a path is used as it stands: "/" is no
// separator there and "." and ".." are names. So the conversion does what the system
// does to an ordinary path first: it makes the path full against the current directory,
// takes "/" as "\", drops empty and "." parts, undoes ".." parts (never above the drive
// or the share), and trims the dots and blanks that the system trims from names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace dravo::platform {

// Paths shorter than this, in full, are left as they are: every Windows call takes them.
// (The smallest of the classic limits: a folder's path must leave room for an 8.3 name
// within MAX_PATH.)
inline constexpr size_t kClassicPathLimit = 248;

// The full path of `path` in the verbatim form, or nothing where the path has no such
// form or is not to be touched:
//   "\\?\...", "\\.\..." and "\??\..." (already verbatim, or a device), "\\server" without
//   a share, an empty path, a reserved device name ("NUL", "con.txt", "COM1" ...) as its
//   last part, and a path that needs `currentDir` when that is not a full path.
// `currentDir` is the folder a relative path starts from: the current directory ("C:\dir",
// "\\server\share\dir", or either in the verbatim form); for a drive-relative path
// ("D:dir") the caller gives the current directory of that drive, and when the given one
// lies on another drive, the drive's root is taken. A final separator stays.
std::optional<std::wstring> verbatimPath(std::wstring_view path, std::wstring_view currentDir);

// What to give the wide file API for `path`: its verbatim form where the full path is
// kClassicPathLimit characters or longer, otherwise `path` unchanged.
std::wstring longPathForm(std::wstring_view path, std::wstring_view currentDir);

// Whether `path` is made full without the current directory (drive-absolute, UNC,
// verbatim or device paths).
bool isFullPath(std::wstring_view path);

// The drive letter of a drive-relative path ("D:dir", "d:"), else 0.
wchar_t driveRelativeLetter(std::wstring_view path);

}  // namespace dravo::platform
