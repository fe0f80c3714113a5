// The Windows long-path conversion: every form a user can type, made full, resolved
// and put in the verbatim form, and the paths that are left alone.
#include <gtest/gtest.h>

#include <string>

#include "platform/long_path.h"

namespace dravo::platform {
namespace {

std::string show(const std::wstring& w) { return std::string(w.begin(), w.end()); }  // ASCII cases only

TEST(LongPath, EveryFormMadeFullAndVerbatim) {
  const struct {
    const wchar_t* path;
    const wchar_t* cwd;
    const wchar_t* want;
  } cases[] = {
      // relative, against the current directory
      {L"out.zip", L"C:\\work", L"\\\\?\\C:\\work\\out.zip"},
      {L"a/b\\c", L"C:\\work", L"\\\\?\\C:\\work\\a\\b\\c"},
      {L".\\a\\.\\b", L"C:\\work", L"\\\\?\\C:\\work\\a\\b"},
      {L"..\\x", L"C:\\work\\sub", L"\\\\?\\C:\\work\\x"},
      {L"..\\..\\..\\x", L"C:\\work", L"\\\\?\\C:\\x"},  // never above the root
      {L"a\\b\\..", L"C:\\work", L"\\\\?\\C:\\work\\a"},
      {L"a//b", L"C:\\work\\", L"\\\\?\\C:\\work\\a\\b"},
      {L".", L"C:\\work", L"\\\\?\\C:\\work"},
      {L"..", L"C:\\", L"\\\\?\\C:\\"},
      {L"dir\\", L"C:\\work", L"\\\\?\\C:\\work\\dir\\"},  // a final separator stays
      // current directory given in the verbatim form
      {L"x", L"\\\\?\\C:\\long", L"\\\\?\\C:\\long\\x"},
      {L"..\\x", L"\\\\?\\UNC\\srv\\share\\d", L"\\\\?\\UNC\\srv\\share\\x"},
      // rooted: from the root of the current drive or share
      {L"\\top\\f", L"C:\\work", L"\\\\?\\C:\\top\\f"},
      {L"/top/..", L"\\\\srv\\share\\d", L"\\\\?\\UNC\\srv\\share\\"},
      // drive-absolute
      {L"C:\\a\\b", L"D:\\ignored", L"\\\\?\\C:\\a\\b"},
      {L"c:/a/./b/../c", L"", L"\\\\?\\C:\\a\\c"},
      {L"C:\\..\\a", L"", L"\\\\?\\C:\\a"},
      {L"C:\\", L"", L"\\\\?\\C:\\"},
      // drive-relative: the given directory when it is on that drive, else the drive's root
      {L"C:x\\y", L"C:\\work", L"\\\\?\\C:\\work\\x\\y"},
      {L"d:x", L"C:\\work", L"\\\\?\\D:\\x"},
      {L"D:", L"D:\\here", L"\\\\?\\D:\\here"},
      // UNC, either separator; ".." stops at the share
      {L"\\\\srv\\share\\a\\b", L"C:\\work", L"\\\\?\\UNC\\srv\\share\\a\\b"},
      {L"//srv/share/a/../../..", L"", L"\\\\?\\UNC\\srv\\share\\"},
      {L"\\\\srv\\share", L"", L"\\\\?\\UNC\\srv\\share\\"},
      {L"\\\\srv\\share\\.\\a\\", L"", L"\\\\?\\UNC\\srv\\share\\a\\"},
      // the dots and blanks that the system trims: one final dot of a folder name, all
      // final dots and blanks of the last name
      {L"dir.\\file. . ", L"C:\\w", L"\\\\?\\C:\\w\\dir\\file"},
      {L"a..\\b", L"C:\\w", L"\\\\?\\C:\\w\\a.\\b"},
      {L"...", L"C:\\w", L"\\\\?\\C:\\w\\"},
      {L".hidden", L"C:\\w", L"\\\\?\\C:\\w\\.hidden"},
      // names that are not the current directory's are kept as they are
      {L"x", L"C:\\dir.", L"\\\\?\\C:\\dir.\\x"},
  };
  for (const auto& c : cases) {
    const auto got = verbatimPath(c.path, c.cwd);
    ASSERT_TRUE(got.has_value()) << show(c.path);
    EXPECT_EQ(show(*got), show(c.want)) << show(c.path) << " in " << show(c.cwd);
  }
}

TEST(LongPath, PathsLeftAlone) {
  const wchar_t* cases[] = {
      L"",                          // nothing to make full
      L"\\\\?\\C:\\a\\..\\b",       // verbatim already: taken literally
      L"\\\\?\\UNC\\srv\\share\\x",
      L"\\??\\C:\\x",
      L"\\\\.\\pipe\\name",         // devices
      L"//./COM1",
      L"\\\\srv",                   // a server without a share
      L"\\\\srv\\",
      L"NUL",                       // reserved device names, in any folder and case
      L"sub\\nul.zip",
      L"C:\\x\\Com7",
      L"C:con",
      L"lpt1 .txt",
      L"conout$",
      L"relative",                  // needs a current directory, and the one given is no full path
  };
  for (const wchar_t* p : cases) {
    EXPECT_FALSE(verbatimPath(p, L"work").has_value()) << show(p);
    EXPECT_EQ(show(longPathForm(p, std::wstring(300, L'x'))), show(p)) << show(p);
  }
  // Names that merely resemble devices are ordinary.
  for (const wchar_t* p : {L"LPT10", L"console", L"nul_x", L"auxiliary.txt"})
    EXPECT_TRUE(verbatimPath(p, L"C:\\w").has_value()) << show(p);
}

TEST(LongPath, OnlyLongPathsChangeForm) {
  const std::wstring cwd = L"C:\\" + std::wstring(200, L'd');
  // The full path is what counts: a short relative path in a deep folder is long.
  const std::wstring shortName(kClassicPathLimit - cwd.size() - 2, L'n');  // one short of the limit
  EXPECT_EQ(show(longPathForm(shortName, cwd)), show(shortName));
  EXPECT_EQ(show(longPathForm(shortName + L"n", cwd)), show(L"\\\\?\\" + cwd + L"\\" + shortName + L"n"));
  // Lexical parts count as the system counts them, after they are resolved.
  const std::wstring folded = L"x\\..\\" + shortName;
  EXPECT_EQ(show(longPathForm(folded, cwd)), show(folded));
  // Long absolute and UNC paths of either separator.
  const std::wstring deep = L"C:/" + std::wstring(130, L'a') + L"/" + std::wstring(130, L'b');
  EXPECT_EQ(show(longPathForm(deep, L"D:\\")),
            show(L"\\\\?\\C:\\" + std::wstring(130, L'a') + L"\\" + std::wstring(130, L'b')));
  const std::wstring unc = L"\\\\srv\\share\\" + std::wstring(250, L'u');
  EXPECT_EQ(show(longPathForm(unc, L"")), show(L"\\\\?\\UNC\\srv\\share\\" + std::wstring(250, L'u')));
}

TEST(LongPath, WhatNeedsTheCurrentDirectory) {
  for (const wchar_t* p : {L"C:\\x", L"c:/", L"\\\\srv\\share", L"\\\\?\\x", L"\\\\.\\NUL"}) EXPECT_TRUE(isFullPath(p));
  for (const wchar_t* p : {L"x", L"\\x", L"C:", L"C:x", L""}) EXPECT_FALSE(isFullPath(p));
  EXPECT_EQ(driveRelativeLetter(L"d:x"), L'd');
  EXPECT_EQ(driveRelativeLetter(L"D:"), L'D');
  EXPECT_EQ(driveRelativeLetter(L"D:\\x"), 0);
  EXPECT_EQ(driveRelativeLetter(L"dx"), 0);
}

}  // namespace
}  // namespace dravo::platform
