#pragma once
// What the Windows walk and output share.
#include <cstdint>
#include <vector>

namespace dravo::platform {

// The file indexes of the archives begun in this process and of the files they replace:
// examining such a file fills in its volume too, so the walk knows it. The walk and the
// archive run on one thread.
std::vector<uint64_t>& ownIndexes();

}  // namespace dravo::platform
