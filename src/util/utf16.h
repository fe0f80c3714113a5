#pragma once
// UTF-16 (Windows' names and texts) to UTF-8 and back without loss. Windows lets a name
// hold a lone surrogate, which no UTF-8 text holds: it is written as the three bytes that
// would encode that code unit (ED A0..BF xx), a form no valid UTF-8 has, so the name
// comes back to the very code units it was, while every text shown passes through the
// quoting, which escapes those bytes as it does any invalid UTF-8. Pure code, so that it
// is tested on every platform.
#include <string>
#include <string_view>

namespace dravo {

// UTF-16 to UTF-8; a surrogate pair is one four-byte character, a lone surrogate its
// three-byte form.
std::string utf8FromUtf16(std::u16string_view utf16);

// The reverse: UTF-8 and the three-byte form of a surrogate to their code units; any
// other byte that starts no character becomes U+FFFD.
std::u16string utf16FromUtf8(std::string_view utf8);

}  // namespace dravo
