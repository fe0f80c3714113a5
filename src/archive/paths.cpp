#include "archive/paths.h"

#include "util/ascii.h"
#include "util/warnings.h"
#include "util/windows_path.h"

namespace dravo::archive {

namespace {

bool isSeparator(char c, PathStyle s) { return s == PathStyle::Windows ? isWindowsSeparator(c) : c == '/'; }

char sepOf(PathStyle s) { return s == PathStyle::Windows ? '\\' : '/'; }

// Path elements are compared without regard to ASCII case on Windows.
bool sameWord(std::string_view a, std::string_view b, PathStyle s) {
  return s == PathStyle::Posix ? a == b : equalsNoCase(a, b);
}

size_t volumeNameLen(std::string_view p, PathStyle s) { return s == PathStyle::Posix ? 0 : windowsVolumeNameLength(p); }

std::string toNativeSeps(std::string p, PathStyle s) {
  if (s == PathStyle::Windows) {
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
  }
  return p;
}

}  // namespace

std::string cleanPath(std::string_view original, PathStyle style) {
  const size_t volLen = volumeNameLen(original, style);
  const std::string_view vol = original.substr(0, volLen);
  const std::string_view path = original.substr(volLen);
  if (path.empty()) {
    if (volLen > 1 && isSeparator(original[0], style) && isSeparator(original[1], style)) {
      return toNativeSeps(std::string(original), style);  // a UNC share alone
    }
    // An empty path gives "." and a bare drive "C:" gives "C:.", which stays relative to that
    // drive.
    return std::string(original) + ".";
  }
  const char sep = sepOf(style);
  const bool rooted = isSeparator(path[0], style);
  const size_t n = path.size();
  std::string out;  // the cleaned part after the volume name
  out.reserve(n);
  // r reads from path; dotdot is the length of out that a later ".." may not cut into, namely the
  // root separator or the ".." elements already kept.
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out += sep;
    r = dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(path[r], style)) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1], style))) {
      // A single dot at the end was taken by the branch above, so path[r + 1] is in range.
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2], style))) {
      r += 2;
      // Drops the last element with its separator: "a/b" becomes "a", while "/a" stops at dotdot
      // and keeps its root. With "a/../../b" the first ".." empties out, the second is kept, and
      // the result is "../b".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !isSeparator(out[w], style)) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      for (; r < n && !isSeparator(path[r], style); ++r) out += path[r];
    }
  }
  DRAVO_GCC_RESTRICT_FALSE_POSITIVE_BEGIN  // see util/warnings.h
  if (out.empty()) out = ".";
  DRAVO_GCC_RESTRICT_FALSE_POSITIVE_END
  // A relative path stays relative: "a\..\c:" must not clean to the drive name "c:".
  if (vol.empty() && volumeNameLen(out, style) != 0) out.insert(0, ".\\");
  return toNativeSeps(std::string(vol) + out, style);
}

std::string joinPath(std::string_view dir, std::string_view name, PathStyle style) {
  if (dir.empty()) return cleanPath(name, style);
  std::string joined(dir);
  const char last = dir.back();
  // No separator after a drive's colon: "C:" and "a" give "C:a", where "C:\a" would be rooted.
  if (!isSeparator(last, style) && !(style == PathStyle::Windows && last == ':')) joined += sepOf(style);
  joined += name;
  return cleanPath(joined, style);
}

std::optional<std::string> relativePath(std::string_view basePath, std::string_view targPath,
                                        PathStyle style) {
  // The volumes as cleaning writes them: "//server/share" and "\\server\share" are one.
  const std::string baseClean = cleanPath(basePath, style);
  const std::string targClean = cleanPath(targPath, style);
  const std::string_view baseVol = std::string_view(baseClean).substr(0, volumeNameLen(baseClean, style));
  const std::string_view targVol = std::string_view(targClean).substr(0, volumeNameLen(targClean, style));
  if (sameWord(targClean, baseClean, style)) return ".";
  std::string_view base = std::string_view(baseClean).substr(baseVol.size());
  const std::string_view targ = std::string_view(targClean).substr(targVol.size());
  const char sep = sepOf(style);
  const std::string sepText(1, sep);
  if (base == ".") {
    base = {};
  } else if (base.empty() && baseVol.size() > 2) {
    base = sepText;  // a UNC share stands for its root
  }
  // A UNC share named with and without its root separator: one place.
  if (sameWord(targ, base, style) && sameWord(baseVol, targVol, style)) return ".";
  const bool baseSlashed = !base.empty() && base[0] == sep;
  const bool targSlashed = !targ.empty() && targ[0] == sep;
  if (baseSlashed != targSlashed || !sameWord(baseVol, targVol, style)) return std::nullopt;
  // Find the first element where the two differ.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != sep) ++bi;
    while (ti < tl && targ[ti] != sep) ++ti;
    if (!sameWord(targ.substr(t0, ti - t0), base.substr(b0, bi - b0), style)) break;
    if (bi == bl && ti == tl) break;  // both at their end: the loop must not go round again
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (base.substr(b0, bi - b0) == "..") return std::nullopt;
  if (b0 != bl) {
    // Elements of base left: go up before going down.
    std::string out = "..";
    for (size_t i = b0; i < bl; ++i) {
      if (base[i] == sep) (out += sep) += "..";
    }
    if (t0 != tl) (out += sep) += targ.substr(t0);
    return out;
  }
  return std::string(targ.substr(t0));
}

FolderAndName splitLast(std::string_view path, PathStyle style) {
  const size_t vol = volumeNameLen(path, style);
  size_t at = path.size();
  while (at > vol && !isSeparator(path[at - 1], style)) --at;
  FolderAndName split{std::string(path.substr(0, at)), std::string(path.substr(at))};
  while (split.folder.size() > vol + 1 && isSeparator(split.folder.back(), style)) split.folder.pop_back();
  if (split.folder.size() == vol) split.folder += '.';
  return split;
}

bool sameName(std::string_view a, std::string_view b, PathStyle style) { return sameWord(a, b, style); }

std::optional<std::string> entryName(std::string_view sourceDir, std::string_view path,
                                     PathStyle style) {
  auto rel = relativePath(sourceDir, path, style);
  // Only for Windows: in a Posix path a backslash is part of the name and must survive.
  if (rel && style == PathStyle::Windows) {
    for (char& c : *rel) {
      if (c == '\\') c = '/';
    }
  }
  return rel;
}

}  // namespace dravo::archive
