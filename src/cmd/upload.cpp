// uploadAsset: the multipart body and one exchange with the repository server.
#include "cmd/upload.h"

namespace dravo::cmd {

Status uploadAsset(const std::string&, const std::string&, const std::string&) {
  return fail("upload: not built yet");
}

}  // namespace dravo::cmd
