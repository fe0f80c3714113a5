#include "platform/long_path.h"

#include <array>
#include <vector>

#include "util/ascii.h"
#include "util/windows_path.h"

namespace dravo::platform {

namespace {

bool isLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t upper(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// "\\?\", "\\.\" (any separators) and the native "\??\".
bool isVerbatimOrDevice(std::wstring_view p) {
  if (p.size() >= 4 && p[0] == L'\\' && p[1] == L'?' && p[2] == L'?' && p[3] == L'\\') return true;
  return p.size() >= 3 && isWindowsSeparator(p[0]) && isWindowsSeparator(p[1]) &&
         (p[2] == L'?' || p[2] == L'.') && (p.size() == 3 || isWindowsSeparator(p[3]));
}

bool isDriveAbsolute(std::wstring_view p) {
  return p.size() >= 3 && isLetter(p[0]) && p[1] == L':' && isWindowsSeparator(p[2]);
}

bool isUnc(std::wstring_view p) {
  return p.size() >= 2 && isWindowsSeparator(p[0]) && isWindowsSeparator(p[1]) && !isVerbatimOrDevice(p);
}

// Where a full path's parts start: "C:" or "\\server\share" as the root, the rest after it.
struct Rooted {
  std::wstring root;  // "C:" or "\\server\share" (with "\" separators)
  std::wstring_view rest;
};

// Splits a full path; nothing for a path that is not full or a UNC path without a share.
std::optional<Rooted> splitRoot(std::wstring_view p) {
  if (isDriveAbsolute(p)) return Rooted{std::wstring{upper(p[0]), L':'}, p.substr(3)};
  if (!isUnc(p)) return std::nullopt;
  size_t i = 2;
  while (i < p.size() && isWindowsSeparator(p[i])) ++i;
  const size_t serverStart = i;
  while (i < p.size() && !isWindowsSeparator(p[i])) ++i;
  const std::wstring_view server = p.substr(serverStart, i - serverStart);
  while (i < p.size() && isWindowsSeparator(p[i])) ++i;
  const size_t shareStart = i;
  while (i < p.size() && !isWindowsSeparator(p[i])) ++i;
  const std::wstring_view share = p.substr(shareStart, i - shareStart);
  if (server.empty() || share.empty()) return std::nullopt;
  std::wstring root = L"\\\\";
  root.append(server).append(L"\\").append(share);
  return Rooted{std::move(root), p.substr(i)};
}

// The current directory without a verbatim prefix: "\\?\C:\x" is "C:\x",
// "\\?\UNC\s\h\x" is "\\s\h\x".
std::wstring_view plainDir(std::wstring_view dir, std::wstring& scratch) {
  if (dir.size() >= 8 && dir.starts_with(L"\\\\?\\") && equalsNoCase(dir.substr(4, 4), L"UNC\\")) {
    scratch = L"\\\\";
    scratch.append(dir.substr(8));
    return scratch;
  }
  if (dir.starts_with(L"\\\\?\\")) return dir.substr(4);
  return dir;
}

// Adds the parts of `rest` to `parts`: "." and empty parts dropped, ".." undoing the
// part before it (none above the root). With `trim`, names lose the dots and blanks the
// system trims: a part followed by a separator loses one final dot, the last part all
// final dots and blanks. Returns whether a last part was trimmed away entirely (the
// path then ends in a separator, as the system leaves it).
bool addParts(std::wstring_view rest, bool trim, std::vector<std::wstring>& parts) {
  bool trimmedAway = false;
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = start;
    while (end < rest.size() && !isWindowsSeparator(rest[end])) ++end;
    std::wstring part(rest.substr(start, end - start));
    const bool last = end == rest.size();
    start = end + 1;
    if (part.empty() || part == L".") continue;
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    if (trim) {
      if (!last) {
        if (part.back() == L'.') part.pop_back();
      } else {
        while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.pop_back();
      }
      if (part.empty()) {
        trimmedAway = true;
        continue;
      }
    }
    parts.push_back(std::move(part));
  }
  return trimmedAway;
}

// CON, PRN, AUX, NUL, COM1-9, LPT1-9, CONIN$, CONOUT$, whatever follows a "." or ":".
bool isReservedDeviceName(std::wstring_view name) {
  const size_t cut = name.find_first_of(L".:");
  if (cut != std::wstring_view::npos) name = name.substr(0, cut);
  while (!name.empty() && name.back() == L' ') name.remove_suffix(1);
  static constexpr std::array<std::wstring_view, 6> kPlain = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"};
  for (const auto& n : kPlain)
    if (equalsNoCase(name, n)) return true;
  if (name.size() == 4 && (equalsNoCase(name.substr(0, 3), L"COM") || equalsNoCase(name.substr(0, 3), L"LPT")))
    return name[3] >= L'1' && name[3] <= L'9';
  return false;
}

std::wstring_view lastPart(std::wstring_view p) {
  size_t i = p.size();
  while (i > 0 && !isWindowsSeparator(p[i - 1]) && !(i == 2 && p[1] == L':')) --i;
  return p.substr(i);
}

// The full path in the ordinary form ("C:\a\b", "\\server\share\a\b") and the
// verbatim one.
struct FullPath {
  std::wstring ordinary;
  std::wstring verbatim;
};

std::optional<FullPath> fullPath(std::wstring_view path, std::wstring_view currentDir) {
  if (path.empty() || isVerbatimOrDevice(path)) return std::nullopt;
  if (isReservedDeviceName(lastPart(path))) return std::nullopt;

  std::optional<Rooted> rooted;
  std::vector<std::wstring> parts;
  std::wstring_view own;  // the part of `path` below its root
  if ((rooted = splitRoot(path))) {
    own = rooted->rest;
  } else if (isUnc(path)) {
    return std::nullopt;  // "\\server" with no share
  } else {
    std::wstring scratch;
    const auto base = splitRoot(plainDir(currentDir, scratch));
    if (!base) return std::nullopt;
    rooted = Rooted{base->root, {}};
    own = path;
    if (const wchar_t drive = driveRelativeLetter(path)) {
      own = path.substr(2);
      if (base->root.size() == 2 && base->root[0] == upper(drive)) {
        addParts(base->rest, false, parts);
      } else {
        rooted->root = std::wstring{upper(drive), L':'};  // another drive: from its root
      }
    } else if (!isWindowsSeparator(path[0])) {
      addParts(base->rest, false, parts);  // relative; "\x" starts at the root
    }
  }
  const bool endsInSeparator = addParts(own, true, parts) || isWindowsSeparator(path.back());

  FullPath out;
  out.ordinary = rooted->root;
  for (const auto& part : parts) out.ordinary.append(L"\\").append(part);
  if ((parts.empty() || endsInSeparator) && out.ordinary.back() != L'\\') out.ordinary += L'\\';
  if (out.ordinary[0] == L'\\') {
    out.verbatim = L"\\\\?\\UNC";
    out.verbatim.append(std::wstring_view(out.ordinary).substr(1));
  } else {
    out.verbatim = L"\\\\?\\" + out.ordinary;
  }
  return out;
}

}  // namespace

bool isFullPath(std::wstring_view path) {
  return isVerbatimOrDevice(path) || isDriveAbsolute(path) || isUnc(path);
}

wchar_t driveRelativeLetter(std::wstring_view path) {
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == L':' && !isDriveAbsolute(path)) return path[0];
  return 0;
}

std::optional<std::wstring> verbatimPath(std::wstring_view path, std::wstring_view currentDir) {
  auto full = fullPath(path, currentDir);
  if (!full) return std::nullopt;
  return std::move(full->verbatim);
}

std::wstring longPathForm(std::wstring_view path, std::wstring_view currentDir) {
  auto full = fullPath(path, currentDir);
  if (!full || full->ordinary.size() < kClassicPathLimit) return std::wstring(path);
  return std::move(full->verbatim);
}

}  // namespace dravo::platform
