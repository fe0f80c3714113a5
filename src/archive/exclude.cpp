// The exclusion patterns of zip -x: read once, then matched against each name the walk
// is about to examine.
#include "archive/exclude.h"

#include <array>
#include <cctype>

#include "util/quote.h"
#include "util/utf8.h"

namespace dravo::archive {

namespace {

// Text as characters; a byte that starts no UTF-8 character stands for itself, kept apart
// from every character (as a lone surrogate, which decoding never gives).
std::u32string toChars(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const Utf8Char c = decodeUtf8At(text, i);
    // An invalid byte is pushed as a value from U+DC80 to U+DCFF (0xFF gives U+DCFF) and the loop
    // moves on by one byte, so a broken sequence still compares byte for byte.
    out.push_back(c.valid ? c.cp : static_cast<char32_t>(0xDC00 + static_cast<unsigned char>(text[i])));
    i += c.valid ? c.len : 1;
  }
  return out;
}

// Folding covers ASCII letters only: with it on, "É" and "é" still differ.
char32_t lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
char32_t upper(char32_t c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

struct CharClass {
  std::u32string_view name;
  int (*test)(int);  // in the C locale, for ASCII
};
// parseOne looks a class name up here once and keeps its index in the token; inClass calls the
// test by that index.
const std::array<CharClass, 12> kClasses{{
    {U"alnum", [](int c) { return std::isalnum(c); }},
    {U"alpha", [](int c) { return std::isalpha(c); }},
    {U"blank", [](int c) { return std::isblank(c); }},
    {U"cntrl", [](int c) { return std::iscntrl(c); }},
    {U"digit", [](int c) { return std::isdigit(c); }},
    {U"graph", [](int c) { return std::isgraph(c); }},
    {U"lower", [](int c) { return std::islower(c); }},
    {U"print", [](int c) { return std::isprint(c); }},
    {U"punct", [](int c) { return std::ispunct(c); }},
    {U"space", [](int c) { return std::isspace(c); }},
    {U"upper", [](int c) { return std::isupper(c); }},
    {U"xdigit", [](int c) { return std::isxdigit(c); }},
}};

// The bound comes first because the <cctype> functions are defined only for unsigned char values
// and EOF. So "[[:alpha:]]" does not match "é", while "[![:alpha:]]" does.
bool inClass(int index, char32_t c) { return c < 0x80 && kClasses[static_cast<size_t>(index)].test(static_cast<int>(c)); }

// "./build" would match nothing, silently: names are taken from the folder down.
constexpr const char* kDotPart = "a part \".\" or \"..\" matches no name: names start at the folder packed";

Status malformed(const std::string& text, const std::string& why) {
  return fail("--exclude (-x) " + quote(text) + ": " + why);
}

}  // namespace

// The first pattern that cannot be read ends the loop, and `out` then holds only the patterns
// before it, so its contents mean nothing complete after an error.
Status Exclusions::parse(const std::vector<std::string>& patterns, Exclusions& out, bool backslashSeparates) {
  out.patterns_.clear();
  for (const std::string& text : patterns) {
    Pattern p;
    if (auto err = parseOne(text, backslashSeparates, p)) return err;
    out.patterns_.push_back(std::move(p));
  }
  return std::nullopt;
}

// Works in a fixed order: outer blanks and slashes are settled on the whole text first, then what
// is left is cut into parts and tokens for matchPart and matchParts.
Status Exclusions::parseOne(const std::string& text, bool backslashSeparates, Pattern& out) {
  if (!text.empty() && text[0] == '!') {
    return malformed(text, "a pattern that begins with \"!\" (taking back an earlier exclusion) is not supported; "
                           "write \"\\!\" for a name that begins with \"!\"");
  }
  std::u32string s = toChars(text);
  if (backslashSeparates) {
    for (char32_t& c : s) {
      if (c == U'\\') c = U'/';
    }
  }
  // Trailing blanks go, unless escaped (an odd number of backslashes before one).
  while (!s.empty() && s.back() == U' ') {
    size_t slashes = 0;
    while (slashes + 1 < s.size() && s[s.size() - 2 - slashes] == U'\\') ++slashes;
    if (slashes % 2) break;
    s.pop_back();
  }
  // Must come before the search for a slash below, or "build/" would count as anchored and match
  // only at the top.
  if (!s.empty() && s.back() == U'/') {
    out.foldersOnly = true;
    while (!s.empty() && s.back() == U'/') s.pop_back();
  }
  // A slash at the start or in the middle ties the pattern to the top: "/build" and "a/build" are
  // compared with the whole name, "build" with its last part only.
  const size_t slash = s.find(U'/');
  out.anchored = slash != std::u32string::npos;
  if (out.anchored && slash == 0) s.erase(0, s.find_first_not_of(U'/'));
  if (s.empty()) return malformed(text, "the pattern names nothing");

  Part part;
  size_t i = 0;
  // Closes the current part and starts a new one; true means the part was "." or "..", which both
  // callers refuse. Only a part of exactly two stars stands for any number of parts; in "a**" they
  // are an ordinary run.
  auto endPart = [&] {
    part.anyParts = part.tokens.size() == 2 && part.tokens[0].kind == Token::AnyRun &&
                    part.tokens[1].kind == Token::AnyRun;
    const auto dots = [&](size_t n) {
      if (part.tokens.size() != n) return false;
      for (const Token& t : part.tokens) {
        if (t.kind != Token::Literal || t.ch != U'.') return false;
      }
      return true;
    };
    const bool dotPart = dots(1) || dots(2);
    out.parts.push_back(std::move(part));
    part = Part{};
    return dotPart;
  };
  while (i < s.size()) {
    const char32_t c = s[i];
    Token t;
    if (c == U'/') {
      if (endPart()) return malformed(text, kDotPart);
      ++i;
      continue;
    }
    if (c == U'\\') {
      if (i + 1 == s.size()) return malformed(text, "it ends with a \"\\\" that escapes nothing");
      t.ch = s[i + 1];
      i += 2;
    } else if (c == U'*') {
      t.kind = Token::AnyRun;
      ++i;
    } else if (c == U'?') {
      t.kind = Token::AnyOne;
      ++i;
    } else if (c == U'[') {
      t.kind = Token::Set;
      size_t j = i + 1;
      if (j < s.size() && (s[j] == U'!' || s[j] == U'^')) {
        t.negated = true;
        ++j;
      }
      // A "]" in first place, also after "!" or "^", is a member and does not close the set:
      // "[]a]" holds "]" and "a".
      bool first = true;
      bool closed = false;
      while (j < s.size()) {
        if (s[j] == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (s[j] == U'/') break;  // a set lies within one part
        if (s[j] == U'[' && j + 1 < s.size() && s[j + 1] == U':') {
          const size_t end = s.find(U":]", j + 2);
          if (end == std::u32string::npos) break;
          const std::u32string_view name(s.data() + j + 2, end - j - 2);
          int found = -1;
          for (size_t k = 0; k < kClasses.size(); ++k) {
            if (kClasses[k].name == name) found = static_cast<int>(k);
          }
          if (found < 0) {
            std::string bytes;
            for (const char32_t ch : name) appendUtf8(bytes, ch);
            return malformed(text, "there is no character class \"[:" + bytes + ":]\"");
          }
          t.classes.push_back(found);
          j = end + 2;
          continue;
        }
        char32_t from = s[j];
        // An escaped character joins the set as itself, so "[\]]" holds "]". A backslash at the
        // very end leaves the set unclosed, which is reported below.
        if (from == U'\\') {
          if (++j == s.size()) break;
          from = s[j];
        }
        ++j;
        char32_t to = from;
        // A "-" just before the "]" is a plain member: "[a-]" holds "a" and "-". For "[a-c]",
        // `from` is "a", `to` becomes "c" and j lands on the "]". A single character is stored as
        // a range of one.
        if (j + 1 < s.size() && s[j] == U'-' && s[j + 1] != U']') {
          to = s[j + 1];
          j += 2;
          if (to == U'\\') {
            if (j == s.size()) break;
            to = s[j++];
          }
          if (to < from) return malformed(text, "a range in \"[...]\" runs backwards");
        }
        t.ranges.emplace_back(from, to);
      }
      if (!closed) return malformed(text, "a \"[\" is not closed by a \"]\" in the same part of the name");
      i = j + 1;
    } else {
      t.ch = c;
      ++i;
    }
    part.tokens.push_back(std::move(t));
  }
  if (endPart()) return malformed(text, kDotPart);
  return std::nullopt;
}

bool Exclusions::inSet(const Token& t, char32_t c, bool foldCase) {
  // With folding, both cases of c are tried, since a range may be written in either: "b" is in
  // "[A-C]" through "B". Negation is applied last, so a folded "[!a]" refuses "A" too.
  bool in = false;
  for (const auto& [from, to] : t.ranges) {
    if ((c >= from && c <= to) || (foldCase && ((lower(c) >= from && lower(c) <= to) ||
                                                (upper(c) >= from && upper(c) <= to)))) {
      in = true;
    }
  }
  for (const int k : t.classes) {
    if (inClass(k, c) || (foldCase && (inClass(k, lower(c)) || inClass(k, upper(c))))) in = true;
  }
  return in != t.negated;
}

// One part of a pattern against one part of a name: "*" backtracks to the last one seen.
bool Exclusions::matchPart(const Part& part, const std::u32string& name, bool foldCase) {
  const std::vector<Token>& p = part.tokens;
  size_t pi = 0, ni = 0;
  size_t starP = std::u32string::npos, starN = 0;
  while (ni < name.size()) {
    if (pi < p.size() && p[pi].kind == Token::AnyRun) {
      starP = ++pi;
      starN = ni;
      continue;
    }
    if (pi < p.size()) {
      const Token& t = p[pi];
      const char32_t c = name[ni];
      const bool one = t.kind == Token::AnyOne || (t.kind == Token::Set && inSet(t, c, foldCase)) ||
                       (t.kind == Token::Literal && (t.ch == c || (foldCase && lower(t.ch) == lower(c))));
      if (one) {
        ++pi;
        ++ni;
        continue;
      }
    }
    if (starP == std::u32string::npos) return false;
    // The last star takes one more character and matching resumes after it. For "*.txt" on
    // "a.b.txt" the first "." fails at "b", so the star grows to "a.b". Earlier stars need no
    // retry, as the last one can take up whatever they would.
    pi = starP;
    ni = ++starN;
  }
  while (pi < p.size() && p[pi].kind == Token::AnyRun) ++pi;
  return pi == p.size();
}

// The parts of a pattern against the parts of a name, from the last part back: whether
// parts pi.. match names ni.., for every pi and ni once, so that no number of "**" makes
// it take longer than parts times names.
bool Exclusions::matchParts(const Pattern& p, const std::vector<std::u32string>& names, bool foldCase) {
  const size_t n = names.size();
  std::vector<char> below(n + 1, 0), here(n + 1, 0);  // rows pi + 1 and pi
  // No parts left match no names left; every other match is built from this one.
  below[n] = 1;
  for (size_t pi = p.parts.size(); pi-- > 0;) {
    const Part& part = p.parts[pi];
    if (part.anyParts && pi + 1 == p.parts.size()) {  // "a/**": what is inside a, not a
      for (size_t ni = 0; ni <= n; ++ni) here[ni] = ni < n;
    } else if (part.anyParts) {  // any number of parts, none included
      char any = 0;
      for (size_t ni = n + 1; ni-- > 0;) here[ni] = any = static_cast<char>(any || below[ni]);
    } else {
      // The bound guards both lookups, and the cheap table test spares a matchPart call where the
      // rest fails anyway.
      for (size_t ni = 0; ni <= n; ++ni) here[ni] = ni < n && below[ni + 1] && matchPart(part, names[ni], foldCase);
    }
    // Each branch fills all n + 1 cells, so the old values in the reused row do no harm.
    std::swap(below, here);
  }
  return below[0];
}

Exclusions::Verdict Exclusions::verdict(std::string_view name, bool foldCase) const {
  if (patterns_.empty()) return Verdict::Kept;
  std::vector<std::u32string> parts;
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    parts.push_back(toChars(name.substr(start, slash == std::string_view::npos ? slash : slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  Verdict v = Verdict::Kept;
  for (const Pattern& p : patterns_) {
    // A pattern that is not anchored has exactly one part. "build" hits "a/build" but not
    // "a/build/x".
    const bool hit = p.anchored ? matchParts(p, parts, foldCase)
                                : matchPart(p.parts.front(), parts.back(), foldCase);
    if (!hit) continue;
    if (!p.foldersOnly) return Verdict::Excluded;
    // The search goes on, because a later pattern may exclude the name outright: "build/" followed
    // by "build" gives Excluded.
    v = Verdict::ExcludedIfFolder;
  }
  return v;
}

}  // namespace dravo::archive
