// zipDirectory: the walk over the source tree and one entry per visited path.
#include "cmd/zip.h"

namespace dravo::cmd {

Status zipDirectory(const std::string&, const std::string&) { return fail("zip: not built yet"); }

}  // namespace dravo::cmd
