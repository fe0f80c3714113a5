// Holds a file open the way another program does (a viewer, a server, a virus scanner),
// so that tests can run the program against a destination it cannot simply replace:
//
//   dravo_holder [--share LETTERS] [--map] [--open-after-new-file]
//                [--release-after-new-file MS] [--release-after MS] PATH
//
// Opens PATH (which must exist) for reading and writing, sharing with others only what
// LETTERS name: r (read), w (write), d (delete), or "-" for nothing; default "rw", as
// many viewers and servers open a file. With --map it also maps a view of the whole file
// into memory, as a database or an editor of large files does. Prints "held" once the
// file is open (and mapped); with
// --open-after-new-file it first prints "waiting" and opens the file only once a file
// that was not there at the start appears in PATH's folder. The file is released
// (closed, then "released" printed) when standard input ends, or, with
// --release-after-new-file, MS milliseconds after such a new file appears, or, with
// --release-after, MS milliseconds after it was opened. It is
// released after 60 seconds in any case. Exit status 0, or 1 when PATH could not be
// opened ("cannot open PATH: error N").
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

// Waits until a name that is not in `before` is in `folder`; false after `deadline`.
bool awaitNewFile(const std::wstring& folder, const std::set<std::wstring>& before, ULONGLONG deadline) {
  while (::GetTickCount64() < deadline) {
    for (const auto& name : namesIn(folder))
      if (before.count(name) == 0) return true;
    ::Sleep(2);
  }
  return false;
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
  long releaseAfterHeld = -1;
  bool openAfter = false;
  bool map = false;
  int i = 1;
  while (i < argc - 1) {
    const std::wstring opt = argv[i];
    if (opt == L"--map") {
      map = true;
      i += 1;
    } else if (opt == L"--open-after-new-file") {
      openAfter = true;
      i += 1;
    } else if (opt == L"--share") {
      share = 0;
      for (const wchar_t* c = argv[i + 1]; *c; ++c) {
        if (*c == L'r') share |= FILE_SHARE_READ;
        if (*c == L'w') share |= FILE_SHARE_WRITE;
        if (*c == L'd') share |= FILE_SHARE_DELETE;
      }
      i += 2;
    } else if (opt == L"--release-after-new-file") {
      releaseAfter = std::wcstol(argv[i + 1], nullptr, 10);
      i += 2;
    } else if (opt == L"--release-after") {
      releaseAfterHeld = std::wcstol(argv[i + 1], nullptr, 10);
      i += 2;
    } else {
      break;
    }
  }
  if (i != argc - 1) {
    std::fputs("usage: dravo_holder [--share LETTERS] [--map] [--open-after-new-file] [--release-after-new-file MS] "
               "[--release-after MS] PATH\n",
               stderr);
    return 2;
  }
  const std::wstring path = argv[i];
  const size_t sep = path.find_last_of(L"\\/");
  const std::wstring folder = sep == std::wstring::npos ? L"" : path.substr(0, sep + 1);
  const std::set<std::wstring> before = namesIn(folder);
  const ULONGLONG start = ::GetTickCount64();
  if (openAfter) {
    say("waiting");
    awaitNewFile(folder, before, start + kLongestHold);
  }

  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "cannot open %ls: error %lu\n", path.c_str(), ::GetLastError());
    return 1;
  }
  HANDLE mapping = nullptr;
  void* view = nullptr;
  if (map) {
    mapping = ::CreateFileMappingW(h, nullptr, PAGE_READWRITE, 0, 0, nullptr);
    view = mapping ? ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0) : nullptr;
    if (view == nullptr) {
      std::fprintf(stderr, "cannot map %ls: error %lu\n", path.c_str(), ::GetLastError());
      return 1;
    }
  }
  say("held");

  if (releaseAfterHeld >= 0) {
    ::Sleep(static_cast<DWORD>(releaseAfterHeld));
  } else if (releaseAfter >= 0) {
    if (awaitNewFile(folder, before, start + kLongestHold)) ::Sleep(static_cast<DWORD>(releaseAfter));
  } else {
    // Until standard input ends (or fails), or the longest hold has passed.
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    char buf[256];
    DWORD got = 0;
    while (::GetTickCount64() - start < kLongestHold && ::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
    }
  }
  if (view) ::UnmapViewOfFile(view);
  if (mapping) ::CloseHandle(mapping);
  ::CloseHandle(h);
  say("released");
  return 0;
}
