#pragma once
// The header of a reply, read one line at a time as it arrives: the status line and the
// fields. An interim reply (1xx) that comes first is replaced by the next status line.
#include <string>
#include <string_view>
#include <vector>

#include "net/redirect.h"

namespace dravo::net {

struct ReplyHeader {
  int status = 0;
  std::string statusText;  // code and reason as sent: "404 Not Found"
  std::vector<Header> fields;
  bool complete = false;  // the blank line after a final status has arrived

  // Takes one line with its line end. True when the line is the blank line that ends a
  // final (not interim) header.
  bool addLine(std::string_view line);

  // The first field of that name, compared without case; null when there is none.
  const Header* find(std::string_view name) const;
};

}  // namespace dravo::net
