#pragma once
// The target of a Windows symbolic link or junction, from the reparse data that the
// system returns for it (FSCTL_GET_REPARSE_POINT). Pure byte handling, so that it is
// tested on every platform; the Windows half of the file-system seam reads the bytes.
#include <cstddef>
#include <cstdint>
#include <string>

namespace dravo::platform {

inline constexpr uint32_t kReparseTagSymlink = 0xA000000C;     // IO_REPARSE_TAG_SYMLINK
inline constexpr uint32_t kReparseTagMountPoint = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT (junction)

// The link's target as the user wrote it (the print name; for a junction without one,
// the substitute name without its "\??\" prefix), with "/" for every "\" as in entry
// names. False for another tag, an empty target or data too short for what it claims.
bool reparseTargetText(const unsigned char* data, size_t size, std::u16string& target);

}  // namespace dravo::platform
