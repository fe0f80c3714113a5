#pragma once
// Names left out of an archive (zip -x, --exclude): patterns written as the lines of an
// ignore file, matched against an entry's name relative to the source folder, its parts
// joined by "/".
//
//   *  ?  [...]   within one part ("*" and "?" never match "/"); "[!...]" or "[^...]"
//                 for the characters not listed, ranges "a-z" and classes "[:digit:]"
//   **            a whole part of its own: any number of parts ("a/**/b", "**/b"); at
//                 the end ("a/**") everything inside a
//   no "/"        the pattern matches the last part of a name at any depth ("*.log")
//   "/" in it     anchored at the source folder ("docs/*.md", "/build")
//   trailing "/"  folders only ("cache/")
//   \x            x itself ("\*", "\!", "\["); on Windows "\" is a "/" instead
//
// Trailing blanks are dropped unless escaped ("a\ "). A pattern that begins with "!"
// (taking back what an earlier one left out) is not supported and is refused.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace dravo::archive {

class Exclusions {
 public:
  enum class Verdict {
    Kept,
    Excluded,          // whatever it is
    ExcludedIfFolder,  // only when it is a folder: a pattern for folders only matches it
  };

  // Reads the patterns; the first that is malformed fails, named as it was given. With
  // `backslashSeparates` (Windows, where a name holds no "\\" and paths are typed with
  // it), "\\" is a "/" and escapes nothing.
  static Status parse(const std::vector<std::string>& patterns, Exclusions& out, bool backslashSeparates = false);

  bool empty() const { return patterns_.empty(); }

  // The verdict on `name` (relative, "/" between parts, no trailing "/"). With
  // `foldCase`, letters compare without regard to case, as names do on Windows.
  Verdict verdict(std::string_view name, bool foldCase) const;

 private:
  // One character of a part of a pattern.
  struct Token {
    enum Kind { Literal, AnyOne, AnyRun, Set } kind = Literal;
    char32_t ch = 0;          // Literal
    bool negated = false;     // Set
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Set: a single character is a range of one
    std::vector<int> classes;                           // Set: indexes into the class table
  };
  struct Part {
    bool anyParts = false;  // "**"
    std::vector<Token> tokens;
  };
  struct Pattern {
    std::vector<Part> parts;
    bool anchored = false;
    bool foldersOnly = false;
  };

  static Status parseOne(const std::string& text, bool backslashSeparates, Pattern& out);
  static bool matchPart(const Part& part, const std::u32string& name, bool foldCase);
  static bool matchParts(const Pattern& p, const std::vector<std::u32string>& names, bool foldCase);
  static bool inSet(const Token& t, char32_t c, bool foldCase);

  std::vector<Pattern> patterns_;
};

}  // namespace dravo::archive
