/* A fault injector for the end-to-end tests, loaded with LD_PRELOAD: it counts the
 * program's calls of the file system functions below and fails one of them.
 *
 *   DRAVO_FAULT_N       the number of the call that fails (1 = the first counted one);
 *                       unset or 0: nothing fails, the calls are only counted
 *   DRAVO_FAULT_ERRNO   the error that call gives (default EIO)
 *   DRAVO_FAULT_CALLS   the functions counted, by name, separated by commas (default
 *                       all of them)
 *   DRAVO_FAULT_REPORT  a file that gets the name of the function failed, when one was;
 *                       at the end of the process, also "calls N" with the count
 *
 * A failed close still closes the descriptor, as the kernel does; every other failed
 * call does nothing. Only calls made through the program's own links are seen: the C
 * library's calls of its own are not.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

static long fail_at;
static int fail_errno = EIO;
static const char* counted;
static const char* report;
static long calls;

static void say(const char* text) {
  if (!report) return;
  int fd = (int)syscall(SYS_openat, AT_FDCWD, report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)syscall(SYS_write, fd, text, strlen(text));
  (void)syscall(SYS_close, fd);
}

__attribute__((constructor)) static void start(void) {
  const char* n = getenv("DRAVO_FAULT_N");
  const char* e = getenv("DRAVO_FAULT_ERRNO");
  fail_at = n ? atol(n) : 0;
  if (e) fail_errno = atoi(e);
  counted = getenv("DRAVO_FAULT_CALLS");
  report = getenv("DRAVO_FAULT_REPORT");
}

__attribute__((destructor)) static void end(void) {
  char line[64];
  snprintf(line, sizeof line, "calls %ld\n", __atomic_load_n(&calls, __ATOMIC_SEQ_CST));
  say(line);
}

static int is_counted(const char* name) {
  if (!counted) return 1;
  size_t len = strlen(name);
  for (const char* p = counted; (p = strstr(p, name)) != NULL; p += len) {
    int starts = p == counted || p[-1] == ',';
    int ends = p[len] == '\0' || p[len] == ',';
    if (starts && ends) return 1;
  }
  return 0;
}

/* Whether this call is the one to fail; errno is set when it is. */
static int fails(const char* name) {
  if (!is_counted(name)) return 0;
  long nth = __atomic_add_fetch(&calls, 1, __ATOMIC_SEQ_CST);
  if (fail_at <= 0 || nth != fail_at) return 0;
  char line[96];
  snprintf(line, sizeof line, "failed %s\n", name);
  say(line);
  errno = fail_errno;
  return 1;
}

#define NEXT(name)                         \
  static __typeof__(&name) next_##name; \
  if (!next_##name) next_##name = (__typeof__(&name))dlsym(RTLD_NEXT, #name)

static mode_t mode_of(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (fails("open")) return -1;
  NEXT(open);
  return next_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (fails("open")) return -1;
  NEXT(open64);
  return next_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (fails("open")) return -1;
  NEXT(openat);
  return next_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = mode_of(flags, ap);
  va_end(ap);
  if (fails("open")) return -1;
  NEXT(openat64);
  return next_openat64(dir, path, flags, mode);
}

ssize_t read(int fd, void* buf, size_t n) {
  if (fails("read")) return -1;
  NEXT(read);
  return next_read(fd, buf, n);
}

ssize_t pread(int fd, void* buf, size_t n, off_t at) {
  if (fails("read")) return -1;
  NEXT(pread);
  return next_pread(fd, buf, n, at);
}

ssize_t pread64(int fd, void* buf, size_t n, off_t at) {
  if (fails("read")) return -1;
  NEXT(pread64);
  return next_pread64(fd, buf, n, at);
}

ssize_t write(int fd, const void* buf, size_t n) {
  if (fails("write")) return -1;
  NEXT(write);
  return next_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
  if (fails("write")) return -1;
  NEXT(pwrite);
  return next_pwrite(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
  if (fails("write")) return -1;
  NEXT(pwrite64);
  return next_pwrite64(fd, buf, n, at);
}

int fsync(int fd) {
  if (fails("fsync")) return -1;
  NEXT(fsync);
  return next_fsync(fd);
}

int fdatasync(int fd) {
  if (fails("fdatasync")) return -1;
  NEXT(fdatasync);
  return next_fdatasync(fd);
}

int rename(const char* from, const char* to) {
  if (fails("rename")) return -1;
  NEXT(rename);
  return next_rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (fails("rename")) return -1;
  NEXT(renameat);
  return next_renameat(fromDir, from, toDir, to);
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (fails("linkat")) return -1;
  NEXT(linkat);
  return next_linkat(fromDir, from, toDir, to, flags);
}

int fallocate(int fd, int mode, off_t at, off_t n) {
  if (fails("fallocate")) return -1;
  NEXT(fallocate);
  return next_fallocate(fd, mode, at, n);
}

int fallocate64(int fd, int mode, off_t at, off_t n) {
  if (fails("fallocate")) return -1;
  NEXT(fallocate64);
  return next_fallocate64(fd, mode, at, n);
}

int ftruncate(int fd, off_t n) {
  if (fails("ftruncate")) return -1;
  NEXT(ftruncate);
  return next_ftruncate(fd, n);
}

int ftruncate64(int fd, off_t n) {
  if (fails("ftruncate")) return -1;
  NEXT(ftruncate64);
  return next_ftruncate64(fd, n);
}

int close(int fd) {
  int failed = fails("close");
  NEXT(close);
  int r = next_close(fd);
  if (failed) {
    errno = fail_errno;
    return -1;
  }
  return r;
}
