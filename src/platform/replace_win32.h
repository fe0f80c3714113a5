#pragma once
// The Windows steps that put a finished archive in the place of its destination (paths
// in the form the wide API takes, platform/wide_win32.h); platform/output_plan.h
// decides which of them to take.
#include <string>

namespace dravo::platform {

// Whether a code of a replace, a copy or an open for writing says that another program
// holds the target: sharing or lock violations, a mapped view, and the failures of a
// rename over a file open without delete sharing.
bool isHeldCode(int code);

// Moves `finished` onto `target`. An existing target is replaced with ReplaceFileW, so it
// keeps its attributes (a hidden file stays hidden), its security descriptor and its
// creation time; a missing one is simply moved into place. `finished` is gone afterwards
// unless an error is returned. Returns 0 or an error code.
int moveIntoPlace(const std::wstring& finished, const std::wstring& target);

// Writes the finished file's bytes into the target itself, which stays the same file:
// room for the new size is reserved first (a failure there leaves the target as it
// was), and the target is cut to that size at the end. Returns 0 or an error code.
int copyInto(const std::wstring& finished, const std::wstring& target);

}  // namespace dravo::platform
