/*
 * Sends text to standard output, either unchanged or with SGR colour sequences replaced by console
 * attribute changes, and holds the checks that decide on colour. Translation scans for complete
 * sequences, writes the text between them and hands their parameters to applySgr. The colour
 * checks depend on their arguments alone.
 */
#include "console/writer.h"

#include <string>
#include <vector>

namespace dravo::console {

bool PassThroughWriter::write(std::string_view bytes) {
  return platform::writeStream(platform::Stream::Out, bytes);
}

bool TranslatingWriter::write(std::string_view bytes) {
  // One lock spans the whole call, so another thread's text cannot land between a colour change
  // and the text it colours.
  std::lock_guard<std::mutex> lock(mu_);
  bool ok = true;
  size_t plainStart = 0;
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] == '\x1b' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      // Find the end of a CSI sequence: parameters are digits and ';'.
      size_t j = i + 2;
      while (j < bytes.size() && ((bytes[j] >= '0' && bytes[j] <= '9') || bytes[j] == ';')) ++j;
      if (j < bytes.size() && bytes[j] == 'm') {
        // Text before the sequence goes out first, while the earlier colour is still set. With
        // write on the left of &&, a failed piece is remembered but later ones are still tried.
        if (i > plainStart) ok = console_.write(bytes.substr(plainStart, i - plainStart)) && ok;
        applySgr(bytes.substr(i + 2, j - i - 2));
        i = j + 1;
        plainStart = i;
        continue;
      }
    }
    ++i;
  }
  if (plainStart < bytes.size()) ok = console_.write(bytes.substr(plainStart)) && ok;
  return ok;
}

void TranslatingWriter::applySgr(std::string_view params) {
  // Starting with one empty part makes an empty parameter list reset the colour, as "0" does.
  std::vector<std::string> parts(1);
  for (char c : params) {
    if (c == ';')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  for (const auto& p : parts) {
    uint16_t current = start_;
    if (p.empty() || p == "0") {
      console_.setAttributes(start_);
      continue;
    }
    if (p != "31" && p != "32") continue;
    if (!console_.getAttributes(current)) current = start_;
    const uint16_t fg = p == "31" ? 0x0004 : 0x0002;
    // Keeps bits 4 to 7 and replaces the rest: 0x1F with "31" becomes 0x14.
    console_.setAttributes(static_cast<uint16_t>((current & 0x00F0) | fg));
  }
}

bool isMsysPipeName(std::string_view name) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t dash = name.find('-', start);
    pieces.push_back(name.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // Pieces after the fifth are ignored.
  if (pieces.size() < 5) return false;
  const auto& p0 = pieces[0];
  if (p0 != "\\msys" && p0 != "\\cygwin" && p0 != "\\Device\\NamedPipe\\msys" &&
      p0 != "\\Device\\NamedPipe\\cygwin")
    return false;
  return !pieces[1].empty() && pieces[2].starts_with("pty") &&
         (pieces[3] == "from" || pieces[3] == "to") && pieces[4] == "master";
}

bool decideColor(const char* noColor, const char* term, bool stdoutIsConsole, bool stdoutIsMsysPipe) {
  if (noColor && *noColor) return false;
  if (term && std::string_view(term) == "dumb") return false;
  return stdoutIsConsole || stdoutIsMsysPipe;
}

}  // namespace dravo::console
