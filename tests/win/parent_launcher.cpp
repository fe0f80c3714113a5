// Starts a program the way other hosts start it, and passes on its exit status:
//
//   dravo_parent_launcher [--stdout-pipe NAME] <parent image name | -> <program> [arguments...]
//
// Parent: with "-" the program is started as an ordinary child of the launcher.
// Otherwise the first running process whose image name equals the given one (for
// instance explorer.exe, as on a double-click in the Windows shell) becomes the parent
// through PROC_THREAD_ATTRIBUTE_PARENT_PROCESS; when none runs (wine's desktop
// explorer.exe comes and goes), the launcher starts that program itself, suspended, to
// be the parent, and ends it afterwards. The program writes to the launcher's own
// standard streams: they are duplicated into the parent, since a process started that
// way inherits its handles from the parent, and closed there again once the program
// has started.
//
// --stdout-pipe NAME: the program's standard output is the named pipe \\.\pipe\NAME,
// as under an MSYS or Cygwin terminal (whose pipes are named like
// msys-<id>-pty0-to-master); the launcher copies what arrives to its own output.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Quotes one argument so that CommandLineToArgvW gives it back unchanged.
std::wstring quoteArg(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') out.append(backslashes * 2 + 1, L'\\');
    else out.append(backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

DWORD findProcess(const std::wstring& image) {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  DWORD pid = 0;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (lstrcmpiW(e.szExeFile, image.c_str()) == 0) {
      pid = e.th32ProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return pid;
}

// A parent the launcher started itself; it must not outlive the launcher.
HANDLE gOwnParent = nullptr;

int fatal(const char* what) {
  std::fprintf(stderr, "parent_launcher: %s failed (error %lu)\n", what, GetLastError());
  if (gOwnParent) TerminateProcess(gOwnParent, 125);
  return 125;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  int first = 1;
  std::wstring pipeName;
  if (argc > 2 && std::wstring(argv[1]) == L"--stdout-pipe") {
    pipeName = argv[2];
    first = 3;
  }
  if (argc - first < 2) {
    std::fprintf(stderr,
                 "usage: dravo_parent_launcher [--stdout-pipe NAME] <parent image name | -> <program> [arguments...]\n");
    return 125;
  }
  const std::wstring parentImage = argv[first];
  std::wstring cmdline;
  for (int i = first + 1; i < argc; ++i) {
    if (i > first + 1) cmdline += L' ';
    cmdline += quoteArg(argv[i]);
  }

  HANDLE parent = nullptr;
  HANDLE inParent[3] = {nullptr, nullptr, nullptr};  // our streams' copies in the parent
  HANDLE std[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE), GetStdHandle(STD_ERROR_HANDLE)};
  HANDLE pipeServer = nullptr;
  HANDLE pipeClient = nullptr;
  if (!pipeName.empty()) {
    const std::wstring full = L"\\\\.\\pipe\\" + pipeName;
    pipeServer = CreateNamedPipeW(full.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0,
                                  nullptr);
    if (pipeServer == INVALID_HANDLE_VALUE) return fatal("CreateNamedPipeW");
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    pipeClient = CreateFileW(full.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
    if (pipeClient == INVALID_HANDLE_VALUE) return fatal("opening the pipe");
    std[1] = pipeClient;
  }
  std::vector<char> attrBuf;
  LPPROC_THREAD_ATTRIBUTE_LIST attrs = nullptr;
  if (parentImage != L"-") {
    if (const DWORD pid = findProcess(parentImage)) {
      parent = OpenProcess(PROCESS_CREATE_PROCESS | PROCESS_DUP_HANDLE, FALSE, pid);
      if (!parent) return fatal("OpenProcess");
    } else {
      std::wstring line = quoteArg(parentImage);
      STARTUPINFOW psi{};
      psi.cb = sizeof(psi);
      PROCESS_INFORMATION ppi{};
      if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &psi,
                          &ppi))
        return fatal("starting the parent");
      CloseHandle(ppi.hThread);
      parent = gOwnParent = ppi.hProcess;
    }
    for (int i = 0; i < 3; ++i) {
      if (std[i] && std[i] != INVALID_HANDLE_VALUE &&
          DuplicateHandle(GetCurrentProcess(), std[i], parent, &inParent[i], 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        std[i] = inParent[i];
      }
    }
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf.resize(size);
    attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) return fatal("InitializeProcThreadAttributeList");
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent, sizeof(parent), nullptr,
                                   nullptr))
      return fatal("UpdateProcThreadAttribute");
  } else {
    for (HANDLE h : std) {
      if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = std[0];
  si.StartupInfo.hStdOutput = std[1];
  si.StartupInfo.hStdError = std[2];
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const DWORD flags = attrs ? EXTENDED_STARTUPINFO_PRESENT : 0;
  if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si.StartupInfo,
                      &pi))
    return fatal("CreateProcessW");
  CloseHandle(pi.hThread);
  // The program holds its own copies now; the parent's would keep our pipes open.
  for (HANDLE h : inParent) {
    if (h) DuplicateHandle(parent, h, nullptr, nullptr, 0, FALSE, DUPLICATE_CLOSE_SOURCE);
  }
  if (pipeClient) {
    // Copy until the program's end of the pipe is closed.
    CloseHandle(pipeClient);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(pipeServer, buf, sizeof(buf), &got, nullptr) && got > 0) {
      DWORD written = 0;
      WriteFile(out, buf, got, &written, nullptr);
    }
    CloseHandle(pipeServer);
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 125;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  if (attrs) DeleteProcThreadAttributeList(attrs);
  if (gOwnParent) TerminateProcess(gOwnParent, 0);
  if (parent) CloseHandle(parent);
  return static_cast<int>(code);
}
