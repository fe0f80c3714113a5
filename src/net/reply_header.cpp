/*
 * Collects a reply's status and fields from single lines, starting over at each status line. The
 * return value of addLine tells the caller when the final header is done, and find then looks
 * fields up.
 */
#include "net/reply_header.h"

#include <cstdlib>

#include "util/ascii.h"

namespace dravo::net {

namespace {

// What header lines are trimmed of.
constexpr std::string_view kSpace = " \t\r\n";

}  // namespace

bool ReplyHeader::addLine(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    fields.clear();
    complete = false;
    const std::string rest = trim(line, kSpace);
    const auto sp = rest.find(' ');
    // "HTTP/1.1 404 Not Found" leaves "404 Not Found", from which atoi reads 404; text without
    // leading digits gives 0.
    statusText = sp == std::string::npos ? "" : trim(std::string_view(rest).substr(sp + 1), kSpace);
    status = std::atoi(statusText.c_str());
    return false;
  }
  if (line == "\r\n" || line == "\n") {
    if (status < 200) return false;
    complete = true;
    return true;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) fields.push_back({trim(line.substr(0, colon), kSpace), trim(line.substr(colon + 1), kSpace)});
  return false;
}

const Header* ReplyHeader::find(std::string_view name) const {
  for (const auto& h : fields) {
    // The pointer refers into fields and is valid only until that vector changes.
    if (equalsNoCase(h.name, name)) return &h;
  }
  return nullptr;
}

}  // namespace dravo::net
