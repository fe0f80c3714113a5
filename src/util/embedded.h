#pragma once
// Files from src/cli/templates, embedded into the binary at build time.
#include <string_view>
namespace dravo {
// Returns the bytes of the embedded file with this name, or an empty view.
std::string_view embeddedFile(std::string_view name);
}  // namespace dravo
