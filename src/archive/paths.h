#pragma once
// Lexical path handling for the directory walk, for both path syntaxes, so that the
// Windows rules are tested on every platform. Nothing here touches the file system.
//
// Posix:   "/" is the only separator.
// Windows: "\" and "/" both separate, "\" is written; a path may start with a volume
//          name, a drive letter ("C:") or a UNC share ("\\host\share"); path elements
//          are compared without regard to (ASCII) case.
#include <optional>
#include <string>
#include <string_view>

namespace dravo::archive {

enum class PathStyle { Posix, Windows };

// The shortest equivalent path by lexical processing: one separator between elements,
// no "." elements, ".." elements removed with the element before them where there is
// one (a ".." at the root is dropped), no trailing separator, "." for an empty result.
std::string cleanPath(std::string_view path, PathStyle style);

// `dir` and `name` joined with the separator, cleaned. An empty `dir` gives cleanPath(name).
std::string joinPath(std::string_view dir, std::string_view name, PathStyle style);

// The path of `target` relative to `base`, lexically, after cleaning both; "." when they
// are the same path. Nothing when `target` cannot be made relative to `base` (one is
// rooted and the other not, different volumes, or `base` holds ".." elements that
// would have to be undone).
std::optional<std::string> relativePath(std::string_view base, std::string_view target,
                                        PathStyle style);

// The folder of `path` and its last element, as given (not cleaned): "." for a bare name
// ("C:." for "C:name"), the root for a name in it; an empty name for a path that ends in a
// separator.
struct FolderAndName {
  std::string folder;
  std::string name;
};
FolderAndName splitLast(std::string_view path, PathStyle style);

// Whether two names of one folder name the same entry: byte for byte on Posix, without
// regard to (ASCII) case on Windows.
bool sameName(std::string_view a, std::string_view b, PathStyle style);

// The entry name of a path below the source directory: relativePath with every separator
// of the style written as "/".
std::optional<std::string> entryName(std::string_view sourceDir, std::string_view path,
                                     PathStyle style);

}  // namespace dravo::archive
