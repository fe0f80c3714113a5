#pragma once
// SOURCE_DATE_EPOCH, the convention of reproducible builds: the latest modification time
// an entry may carry, so that two builds of the same sources give the same archive.
#include <cstdint>
#include <optional>
#include <string>

#include "util/error.h"

namespace dravo::archive {

// The variable's value as that time: seconds since 1970-01-01 UTC in decimal digits (no
// sign, no fraction, no blanks). Unset or empty gives no time (entries keep theirs).
// Anything else, or a number past the 64-bit range, is refused with a reason that names
// the variable.
Status parseSourceDateEpoch(const std::optional<std::string>& value, std::optional<int64_t>& latest);

}  // namespace dravo::archive
