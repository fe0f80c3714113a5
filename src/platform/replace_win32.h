#pragma once
// A finished file put in the place of a destination on Windows (paths in the form the
// wide API takes, platform/wide_win32.h).
#include <cstddef>
#include <string>

namespace dravo::platform {

// Moves `finished` onto `target`. An existing target is replaced with ReplaceFileW, so it
// keeps its attributes (a hidden file stays hidden), its security descriptor and its
// creation time; a missing one is simply moved into place. A target held open by another
// program is handled as platform/replace.h describes. `finished` is gone afterwards
// unless an error is returned. Returns 0 or an error code (ERROR_SHARING_VIOLATION when
// the target stays in use).
int replaceWithFinished(const std::wstring& finished, const std::wstring& target);

}  // namespace dravo::platform
