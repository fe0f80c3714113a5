#include "platform/trust.h"

namespace dravo::platform {

// The TLS layer asks the Windows certificate store; a company authority is trusted by
// adding it there (certificate manager, group policy).
TrustLocations trustLocations() { return {}; }

}  // namespace dravo::platform
