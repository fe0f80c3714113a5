// Holds a file open the way another program does (a viewer, a server, a virus scanner),
// so that tests can run the program against a destination it cannot simply replace:
//
//   dravo_holder [--share LETTERS] [--release-after-new-file MS] PATH
//
// Opens PATH (which must exist) for reading and writing, sharing with others only what
// LETTERS name: r (read), w (write), d (delete), or "-" for nothing; default "rw", as
// many viewers and servers open a file. Prints "held" once the file is open. It is
// released (closed, then "released" printed) when standard input ends, or, with
// --release-after-new-file, MS milliseconds after a file that was not there at the start
// appears in PATH's folder. It is released after 60 seconds in any case. Exit status 0,
// or 1 when PATH could not be opened ("cannot open PATH: error N").
#include <windows.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

constexpr ULONGLONG kLongestHold = 60000;

std::set<std::wstring> namesIn(const std::wstring& folder) {
  std::set<std::wstring> names;
  WIN32_FIND_DATAW fd{};
  HANDLE f = ::FindFirstFileW((folder + L"*").c_str(), &fd);
  if (f == INVALID_HANDLE_VALUE) return names;
  do names.insert(fd.cFileName);
  while (::FindNextFileW(f, &fd));
  ::FindClose(f);
  return names;
}

void say(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  long releaseAfter = -1;
  int i = 1;
  for (; i + 1 < argc; i += 2) {
    const std::wstring opt = argv[i];
    if (opt == L"--share") {
      share = 0;
      for (const wchar_t* c = argv[i + 1]; *c; ++c) {
        if (*c == L'r') share |= FILE_SHARE_READ;
        if (*c == L'w') share |= FILE_SHARE_WRITE;
        if (*c == L'd') share |= FILE_SHARE_DELETE;
      }
    } else if (opt == L"--release-after-new-file") {
      releaseAfter = std::wcstol(argv[i + 1], nullptr, 10);
    } else {
      break;
    }
  }
  if (i != argc - 1) {
    std::fputs("usage: dravo_holder [--share LETTERS] [--release-after-new-file MS] PATH\n", stderr);
    return 2;
  }
  const std::wstring path = argv[i];
  const size_t sep = path.find_last_of(L"\\/");
  const std::wstring folder = sep == std::wstring::npos ? L"" : path.substr(0, sep + 1);
  const std::set<std::wstring> before = releaseAfter >= 0 ? namesIn(folder) : std::set<std::wstring>{};

  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open %ls: error %lu\n", path.c_str(), ::GetLastError());
    return 1;
  }
  say("held");

  const ULONGLONG start = ::GetTickCount64();
  if (releaseAfter >= 0) {
    bool seen = false;
    while (!seen && ::GetTickCount64() - start < kLongestHold) {
      for (const auto& name : namesIn(folder)) seen = seen || before.count(name) == 0;
      if (!seen) ::Sleep(2);
    }
    ::Sleep(static_cast<DWORD>(releaseAfter));
  } else {
    // Until standard input ends (or fails), or the longest hold has passed.
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buf[256];
    DWORD got = 0;
    while (::GetTickCount64() - start < kLongestHold && ::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    }
  }
  ::CloseHandle(h);
  say("released");
  return 0;
}
