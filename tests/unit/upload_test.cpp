// The components-upload form: base names, escaping, the byte layout and its length, and
// the streamed file body with its checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>

#include "cmd/upload_progress.h"
#include "console/progress.h"
#include "console/reply_printer.h"
#include "net/multipart.h"
#include "util/quote.h"
#include "util/sha256.h"

using namespace dravo;
using namespace dravo::net;

namespace {

// Checks what an upload sends and what the user sees meanwhile. The form tests build the expected
// bytes from formHead, the file's content and formTail, then compare them with what
// MultipartFileBody streams through open, read and rewind. The later tests cover the steps around
// a send: the printer for reply text, the progress line across a retry, the SHA-256 digest, and a
// file rewritten between two sends. kB is the fixed boundary they share, 60 characters long like a
// generated one, so the lengths worked out with it hold for real forms.
const std::string kB(60, 'b');

// A fresh directory for each test, removed with its contents on destruction. The tests declare it
// before the body that reads from it, so it is destroyed after that body.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/dravo_upload_test_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::string write(const std::string& name, const std::string& data) const {
    auto p = path / name;
    // The stream is a temporary, closed at the end of this statement, so the data is in the file
    // before its path is returned. Opening truncates, so writing the same name again starts the
    // file over.
    std::ofstream(p, std::ios::binary) << data;
    return p.string();
  }
};

// Reads to the end, which a body signals by success with got == 0. The piece must therefore be
// larger than zero. An error is recorded as a test failure and ends the loop with the bytes read
// so far.
std::string readAll(BodySource& body, size_t piece) {
  std::string out;
  std::string buf(piece, '\0');
  for (;;) {
    size_t got = 0;
    auto err = body.read(buf.data(), buf.size(), got);
    EXPECT_FALSE(err) << err->message;
    if (err || got == 0) return out;
    out.append(buf.data(), got);
  }
}

}  // namespace

// Both slashes separate, trailing ones are dropped, and a volume prefix is no part of the name.
// Nothing left after a volume or root gives a single backslash, while an empty path gives a dot.
// "\\server" without a share is no volume, so "server" is its name; "1:x" stays whole because a
// drive is a letter.
TEST(BaseName, FollowsTheWindowsRulesOnEveryPlatform) {
  struct Case {
    std::string path, name;
  } cases[] = {
      {"", "."},
      {"a.txt", "a.txt"},
      {"out/app.zip", "app.zip"},
      {".\\dist\\app.zip", "app.zip"},
      {"C:\\builds\\app.zip", "app.zip"},
      {"C:\\builds\\", "builds"},
      {"C:\\builds//", "builds"},
      {"C:", "\\"},
      {"C:\\", "\\"},
      {"C:app.zip", "app.zip"},
      {"/", "\\"},
      {"\\\\server\\share\\dir\\f.bin", "f.bin"},
      {"\\\\server\\share", "\\"},
      {"//server/share/", "\\"},
      {"\\\\server", "server"},
      {"\\\\.\\pipe", "\\"},  // the device and verbatim prefixes are volume names too
      {"\\\\?\\C:\\dist\\f.bin", "f.bin"},
      {"\\\\host\\.share", "\\"},
      {"dir/中文文件.zip", "中文文件.zip"},
      {"1:x", "1:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsBaseName(c.path), c.name) << c.path;
}

// Only the end of a name is trimmed: " app.zip" keeps its leading space. Names made up of dots and
// spaces, such as ".." and ". ", come back unchanged, since trimming would leave nothing of them.
TEST(BaseName, TheNameWindowsOpensHasNoTrailingDotsOrSpaces) {
  const struct {
    const char* name;
    const char* opened;
  } cases[] = {
      {"app.zip", "app.zip"}, {"app.zip ", "app.zip"}, {"app.zip.", "app.zip"}, {"app.zip . .", "app.zip"},
      {" app.zip", " app.zip"}, {".profile", ".profile"}, {"..", ".."}, {". ", ". "}, {"a.b.", "a.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsOpenedName(c.name), c.opened) << c.name;
  EXPECT_FALSE(platform::opensNamesTrimmed());  // the Linux build opens names as given
}

TEST(Form, EscapesBackslashAndQuoteAndEncodesLineBreaks) {
  EXPECT_EQ(escapeQuoted("plain 名字.txt"), "plain 名字.txt");
  EXPECT_EQ(escapeQuoted("a\"b\\c%20;"), "a\\\"b\\\\c%20;");
  // A CR or LF would end the part's header line and let the name write header lines.
  EXPECT_EQ(escapeQuoted("evil.txt\r\nX-Injected: yes\r\n\r\nname.txt"),
            "evil.txt%0D%0AX-Injected: yes%0D%0A%0D%0Aname.txt");
  // Only CR and LF become percent codes; a tab and a percent sign pass through. A literal "%0A"
  // therefore looks the same as an encoded line feed, and the escaped name cannot be turned back
  // with certainty.
  EXPECT_EQ(escapeQuoted("a\rb\nc\t\"%0A"), "a%0Db%0Ac\t\\\"%0A");
}

// An empty status means success. The set drops duplicates, so 20 entries at the end prove that no
// two calls gave the same boundary.
TEST(Form, BoundaryIsSixtyFreshHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string b;
    ASSERT_FALSE(newBoundary(b));
    ASSERT_EQ(b.size(), 60u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    seen.insert(b);
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Form, LayoutByteForByte) {
  // The file name appears twice: raw as the value of raw.asset1.filename, where no quoting
  // applies, and escaped inside the quoted filename parameter of the last part. The blank line at
  // the end is where the file's bytes begin.
  const std::string want =
      "--" + kB + "\r\n"
      "Content-Disposition: form-data; name=\"raw.directory\"\r\n"
      "\r\n"
      "/app/1.0\r\n"
      "--" + kB + "\r\n"
      "Content-Disposition: form-data; name=\"raw.asset1.filename\"\r\n"
      "\r\n"
      "a\"b.txt\r\n"
      "--" + kB + "\r\n"
      "Content-Disposition: form-data; name=\"raw.asset1\"; filename=\"a\\\"b.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n"
      "\r\n";
  EXPECT_EQ(formHead(kB, "/app/1.0", "a\"b.txt"), want);
  // The leading CRLF belongs to the delimiter, not to the file, so it is there whether or not the
  // content ends in a line break.
  EXPECT_EQ(formTail(kB), "\r\n--" + kB + "--\r\n");
}

// The fixed 490 bytes are 422 in the head and 68 in the tail. For app, 1.0, a.txt and 5 bytes of
// content: 490 + 3 + 3 + 5 + 5 + 5 = 511. Sizes count bytes, not characters, so "中文.txt" counts as
// 10.
TEST(Form, LengthIs490PlusTheVariableParts) {
  struct Case {
    std::string group, version, filename;
    size_t fileSize, want;
  } cases[] = {
      {"app", "1.0", "a.txt", 5, 511},
      {"app", "latest", "a.txt", 5, 514},
      {"app", "1.0", "a.txt", 0, 506},
      {"", "1.0", "a.txt", 0, 503},
      {"a/b", "1.0", "中文.txt", 0, 490 + 3 + 3 + 10 + 10},
      {"app", "1.0", "a\\\"b", 0, 490 + 3 + 3 + 4 + 6},
      {"app", "1.0", "a\r\nb", 0, 490 + 3 + 3 + 4 + 8},
  };
  for (const auto& c : cases) {
    const size_t len = formHead(kB, "/" + c.group + "/" + c.version, c.filename).size() + c.fileSize +
                       formTail(kB).size();
    EXPECT_EQ(len, c.want) << c.group << " " << c.version << " " << c.filename;
    // The name is added once raw and once escaped, as the head holds both. For "a\r\nb" that is 4
    // + 8, each line break character growing to three.
    EXPECT_EQ(len, 490 + c.group.size() + c.version.size() + c.filename.size() + escapeQuoted(c.filename).size() +
                       c.fileSize);
  }
}

TEST(FileBody, StreamsTheSameBytesInAnyPieceSizeAndAgainAfterRewind) {
  TempDir dir;
  std::string content;
  // 7 shares no factor with 256, so each run of 256 bytes holds every byte value once, zero and
  // line breaks included. Text-mode handling or a shifted piece would show.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7);
  const std::string path = dir.write("big.bin", content);
  MultipartFileBody body;
  ASSERT_FALSE(body.open(path, kB, "/g/v", "big.bin"));
  const std::string want = formHead(kB, "/g/v", "big.bin") + content + formTail(kB);
  EXPECT_EQ(body.size(), want.size());
  // 13 bytes split the head and tail over many reads; 1 MiB is more than the whole form, so one
  // buffer can span head, content and tail.
  for (size_t piece : {size_t{13}, size_t{65536}, size_t{1} << 20}) {
    ASSERT_FALSE(body.rewind());
    EXPECT_EQ(readAll(body, piece), want) << piece;
  }
}

// With no content, a read must still not report zero bytes between head and tail, because callers
// take that as the end and the closing boundary would be lost.
TEST(FileBody, EmptyFile) {
  TempDir dir;
  const std::string path = dir.write("empty", "");
  MultipartFileBody body;
  ASSERT_FALSE(body.open(path, kB, "/app/1.0", "empty"));
  EXPECT_EQ(readAll(body, 4096), formHead(kB, "/app/1.0", "empty") + formTail(kB));
}

TEST(FileBody, MissingFileAndDirectoryFailWithTheFileLayersTexts) {
  TempDir dir;
  MultipartFileBody body;
  const std::string missing = (dir.path / "nope.zip").string();
  auto err = body.open(missing, kB, "/a/b", "nope.zip");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "open " + missing + ": No such file or directory");
  // The same body is opened again after a failed open. A directory is reported as a failing read,
  // not a failing open.
  err = body.open(dir.path.string(), kB, "/a/b", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "read " + dir.path.string() + ": Is a directory");
}

TEST(FileBody, AFileThatChangesSizeWhileSentFails) {
  TempDir dir;
  const std::string content(100000, 'x');
  for (bool grow : {false, true}) {
    const std::string path = dir.write("f.bin", content);
    MultipartFileBody body;
    ASSERT_FALSE(body.open(path, kB, "/a/b", "f.bin"));
    char buf[1024];
    size_t got = 0;
    // This read takes at most 1024 bytes, head included, so most of the 100000 content bytes are
    // still unread when the file changes.
    ASSERT_FALSE(body.read(buf, sizeof buf, got));
    if (grow) {
      // Growth has to fail too: the first 100000 bytes are intact, but the file no longer has the
      // length the form was sized for.
      std::ofstream(path, std::ios::binary | std::ios::app) << "more";
    } else {
      ASSERT_EQ(truncate(path.c_str(), 50000), 0);
    }
    Status err;
    do {
      err = body.read(buf, sizeof buf, got);
    } while (!err && got > 0);
    ASSERT_TRUE(err) << (grow ? "grown" : "shrunk");
    EXPECT_EQ(err->message, "read " + path + ": the file changed size while it was being sent");
  }
}

TEST(FileBody, ANamedPipeWithNoWriterFailsAtOnce) {
  TempDir dir;
  const std::string path = (dir.path / "pipe").string();
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer comes. Doing it on another thread
  // lets the test time out instead of hanging.
  auto opened = std::async(std::launch::async, [&] {
    MultipartFileBody body;
    return body.open(path, kB, "/a/b", "pipe");
  });
  if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Still waiting for a writer: be one, so the test ends, and fail.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    // The open succeeds while the other thread waits as reader, and that releases it. If no reader
    // is left it fails, and there is nothing to close.
    if (fd >= 0) ::close(fd);
    opened.wait();
    FAIL() << "opening a named pipe with no writer waited";
  }
  auto err = opened.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "read " + path + ": not a regular file");
}

TEST(ReplyPrinter, WritesThePiecesAsTheyComeAndKeepsCharactersWhole) {
  const std::string text = "上传完成 ok é 😀 end";
  // Every way of cutting the text in two, and byte by byte.
  for (size_t cut = 0; cut <= text.size() + 1; ++cut) {
    std::vector<std::string> writes;
    console::ReplyPrinter printer([&](std::string_view w) { writes.emplace_back(w); return true; });
    if (cut <= text.size()) {
      printer.piece(text.substr(0, cut));
      printer.piece(text.substr(cut));
    } else {
      for (char c : text) printer.piece(std::string_view(&c, 1));
    }
    EXPECT_TRUE(printer.started());
    printer.finish();
    std::string all;
    for (const auto& w : writes) {
      EXPECT_TRUE(isValidUtf8(w)) << cut;
      all += w;
    }
    EXPECT_EQ(all, text + "\n") << cut;
  }
  // Bytes that are no UTF-8 go out unchanged, held back no longer than a character's
  // length.
  std::string out;
  console::ReplyPrinter printer([&](std::string_view w) { out += w; return true; });
  printer.piece("\xff\xe4");
  printer.piece("\x80");
  // FF starts no character and goes out at once. E4 announces three bytes, so E4 80 is still held;
  // the "x" that follows proves it broken and releases everything.
  EXPECT_EQ(out, "\xff");
  printer.piece("x");
  EXPECT_EQ(out, "\xff\xe4\x80x");
  printer.finish();
  EXPECT_EQ(out, "\xff\xe4\x80x\n");
  // A byte that starts no character (F5-FF) is not held back as if it did; nor is a
  // start that the next byte already proves wrong.
  for (const std::string piece : {"ok\xf5", "ok\xf8\x88", "ok\xe0\x80"}) {
    std::string shown;
    console::ReplyPrinter p([&](std::string_view w) { shown += w; return true; });
    p.piece(piece);
    EXPECT_EQ(shown, piece);
  }
  // This sink assigns instead of appending, so out holds just the last write: finish ends the line
  // even when no piece came.
  console::ReplyPrinter empty([&](std::string_view w) { out = w; return true; });
  EXPECT_FALSE(empty.started());
  empty.finish();
  EXPECT_EQ(out, "\n");
}

// The progress line while a retry waits: taken away, not left at "100 %" with a rate that
// falls, and back when the next try sends the form from its start.
TEST(UploadProgress, TheLineGoesWhileARetryWaitsAndComesBackWithTheNextTry) {
  using namespace std::chrono_literals;
  // A terminal that cannot erase to the line's end, so the display has to blank its text with
  // spaces, which the writes then show.
  struct Terminal final : console::ProgressTerminal {
    std::vector<std::string> writes;
    void write(std::string_view bytes) override { writes.emplace_back(bytes); }
    int columns() override { return 40; }
    bool erasesToLineEnd() override { return false; }
  } t;
  const auto t0 = console::ProgressDisplay::Clock::now();
  console::ProgressDisplay d(t, [](const console::ProgressSnapshot& s, int) { return "n=" + std::to_string(s.bytes); },
                             false);
  TempDir dir;
  net::MultipartFileBody file;
  ASSERT_FALSE(file.open(dir.write("a.txt", "hello"), kB, "/app/1.0", "a.txt"));
  cmd::ProgressBody counted(file, d);
  ASSERT_FALSE(counted.rewind());
  const std::string sent = readAll(counted, 1 << 16);
  // Times are passed in, so the test steps through the wait without sleeping. The form is 511
  // bytes here, and the line drawn is "n=511".
  d.tick(t0 + 250ms);
  const std::string drawn = "n=" + std::to_string(sent.size());
  ASSERT_EQ(t.writes.back(), "\r" + drawn);
  d.hold();  // the try failed; the retry waits
  EXPECT_EQ(t.writes.back(), "\r" + std::string(drawn.size(), ' ') + "\r");
  const size_t n = t.writes.size();
  for (auto at : {500ms, 1000ms, 3000ms}) d.tick(t0 + at);
  EXPECT_EQ(t.writes.size(), n);  // nothing drawn during the wait
  ASSERT_FALSE(counted.rewind());  // the next try
  size_t got = 0;
  char buf[10];
  ASSERT_FALSE(counted.read(buf, sizeof buf, got));
  d.tick(t0 + 3200ms);
  // The count starts again from zero: 10, not 521. The line was blanked before, so the shorter
  // text needs no padding.
  EXPECT_EQ(t.writes.back(), "\rn=10");
}

namespace dravo::net {
namespace {

// The piece sizes fall short of, match and exceed the 64-byte block. The 56-byte text leaves no
// room in its block for the padding byte and the 8-byte length, so finishing it takes a second
// block. The empty text reaches finish without any add.
TEST(Sha256, KnownDigestsInAnyPieces) {
  const struct {
    std::string text;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) {
      if (piece == 1 && c.text.size() > 1000) continue;
      Sha256 h;
      for (size_t i = 0; i < c.text.size(); i += piece) h.add(std::string_view(c.text).substr(i, piece));
      EXPECT_EQ(Sha256::hex(h.finish()), c.want) << c.text.size() << " in pieces of " << piece;
    }
  }
}

TEST(FileBody, AFileRewrittenInPlaceBetweenSendsFailsNamingItAsChanged) {
  TempDir dir;
  const std::string path = dir.write("app.bin", std::string(100000, 'a'));
  const std::string changed = "the file \"" + path +
                              "\" changed while it was published: its bytes are not those sent first, so nothing "
                              "more is sent; publish it again once it is written";
  auto rewrite = [&](char c) {
    // Opening for both reading and writing does not truncate, so the same file is overwritten with
    // equally many bytes. Its size stays the same and cannot give the change away.
    std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
    f << std::string(100000, c);
  };
  {
    // Between the sends: its stamp (change time) says so before anything goes.
    MultipartFileBody body;
    ASSERT_FALSE(body.open(path, kB, "/g/1.0", "app.bin"));
    // The first send is read to its end, so there are complete bytes for a later send to be
    // compared with.
    EXPECT_EQ(readAll(body, 4096).size(), body.size());
    rewrite('b');
    body.setForm(kB, "/g/latest", "app.bin");
    const Status err = body.rewind();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, changed);
  }
  {
    // While the second send reads it: the digest of its bytes says so at their end,
    // before the form's last line goes.
    MultipartFileBody body;
    ASSERT_FALSE(body.open(path, kB, "/g/1.0", "app.bin"));
    EXPECT_EQ(readAll(body, 4096).size(), body.size());
    ASSERT_FALSE(body.rewind());
    // Done after rewind has succeeded, so the check made there is already past and only the bytes
    // read can reveal the change.
    rewrite('c');
    char buf[4096];
    size_t got = 0;
    Status err;
    do {
      err = body.read(buf, sizeof buf, got);
    } while (!err && got > 0);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, changed);
  }
  {
    // Sent again unchanged: the same bytes pass.
    MultipartFileBody body;
    ASSERT_FALSE(body.open(path, kB, "/g/1.0", "app.bin"));
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(body.rewind());
      EXPECT_EQ(readAll(body, 65536).size(), body.size());
    }
  }
}

}  // namespace
}  // namespace dravo::net
