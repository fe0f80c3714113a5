#pragma once
// Listing a folder on Linux: its names read straight from its descriptor.
#include <string>
#include <vector>

namespace dravo::platform::linux_only {

// The names in the folder open as `fd`, all but "." and "..", in no particular order,
// read from its start (the descriptor's place in the listing moves; nothing else of it
// does). Returns 0 or an error code.
int listFolder(int fd, std::vector<std::string>& names);

}  // namespace dravo::platform::linux_only
