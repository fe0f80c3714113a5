#pragma once
// What the Windows output's steps (output_win32.cpp) and the Windows source tree
// (fs_win32.cpp) share.
#include <cstdint>
#include <vector>

namespace dravo::platform {

// The file indexes of the archives begun in this process and of the files they replace,
// which the output's steps add: examining such a file fills in its volume too, so that
// the output's isOwnFile can tell it.
std::vector<uint64_t>& ownFileIndexes();

}  // namespace dravo::platform
