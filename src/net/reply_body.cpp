/*
 * Passes body pieces to the sink, through the gzip decoder if the header asked for it.
 * takeEncoding must run before the first add, because it sets the mode that add and finish follow.
 */
#include "net/reply_body.h"

#include <algorithm>

#include "util/ascii.h"

namespace dravo::net {

void ReplyBody::takeEncoding(std::vector<Header>& fields) {
  const auto encoding = std::find_if(fields.begin(), fields.end(),
                                     [](const Header& h) { return equalsNoCase(h.name, "Content-Encoding"); });
  // The whole value must be "gzip"; a list such as "gzip, br" is passed on undecoded with its
  // fields intact.
  if (encoding == fields.end() || !equalsNoCase(trim(encoding->value, " \t\r\n"), "gzip")) return;
  gzip_ = true;
  std::erase_if(fields, [](const Header& h) {
    return equalsNoCase(h.name, "Content-Encoding") || equalsNoCase(h.name, "Content-Length");
  });
}

Status ReplyBody::add(std::string_view data) {
  received_ += data.size();
  if (gzip_) return gunzip_.feed(data, out_);
  out_(data);
  return std::nullopt;
}

Status ReplyBody::finish() {
  if (gzip_ && received_ > 0) return gunzip_.finish();
  return std::nullopt;
}

}  // namespace dravo::net
