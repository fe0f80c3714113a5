// Serves one named pipe as a program that only reads from its clients does, so that
// tests can run the program with such a pipe as its destination:
//
//   dravo_pipe_server NAME OUTPUT
//
// Makes \\.\pipe\NAME inbound-only (clients may write, not read) with a single
// instance, prints "listening", takes one client, writes all it sends into the file
// OUTPUT, and prints "received N" (N bytes). Exit status 0, or 1 when the pipe could not
// be made or taken ("pipe: error N"). Gives up after 60 seconds without a client.
#include <windows.h>

#include <cstdio>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    std::fputs("usage: dravo_pipe_server NAME OUTPUT\n", stderr);
    return 2;
  }
  const std::wstring name = std::wstring(L"\\\\.\\pipe\\") + argv[1];
  HANDLE pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                   1, 0, 1 << 16, 60000, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "pipe: error %lu\n", ::GetLastError());
    return 1;
  }
  std::puts("listening");
  std::fflush(stdout);
  if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
    std::fprintf(stderr, "pipe: error %lu\n", ::GetLastError());
    return 1;
  }
  HANDLE out = ::CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "output: error %lu\n", ::GetLastError());
    return 1;
  }
  unsigned long long total = 0;
  char buf[1 << 16];
  DWORD got = 0;
  while (::ReadFile(pipe, buf, sizeof buf, &got, nullptr) && got > 0) {
    DWORD put = 0;
    ::WriteFile(out, buf, got, &put, nullptr);
    total += got;
  }
  ::CloseHandle(out);
  ::CloseHandle(pipe);
  std::printf("received %llu\n", total);
  return 0;
}
