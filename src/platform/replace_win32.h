#pragma once
// The Windows steps that put a finished archive in the place of its destination (paths
// in the form the wide API takes, platform/wide_win32.h); output/plan.h decides which
// of them to take, the output (output_win32.cpp) classifies their failures.
#include <string>

namespace dravo::platform {

// Moves `finished` onto `target`. An existing target is replaced with ReplaceFileW, so it
// keeps its attributes (a hidden file stays hidden), its security descriptor and its
// creation time; a missing one is simply moved into place. `finished` is gone afterwards
// unless an error is returned. Returns 0 or an error code.
int moveIntoPlace(const std::wstring& finished, const std::wstring& target);

// Makes sure the target's volume can take the finished file's bytes over the target's
// own (ERROR_DISK_FULL when not, the target untouched), then reserves the room where
// the file system can. Returns 0 or an error code.
int reserveRoom(const std::wstring& finished, const std::wstring& target);

// Writes the finished file's bytes into the target itself, which stays the same file,
// and cuts it to that size at the end. Returns 0 or an error code.
int copyInto(const std::wstring& finished, const std::wstring& target);

}  // namespace dravo::platform
