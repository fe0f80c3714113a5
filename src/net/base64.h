#pragma once
// Base64, and the Basic credentials of a request built with it.
#include <string>
#include <string_view>

namespace dravo::net {

// RFC 4648 standard alphabet, padded with '='.
std::string base64(std::string_view bytes);

// "Basic " and the Base64 of "user:password" (RFC 7617).
std::string basicAuthorization(const std::string& user, const std::string& password);

}  // namespace dravo::net
