// The upload form: the base name of the file, the escaped file name, and the whole body
// streamed from a file in pieces of varying size. Fields: the directory, the file name;
// the rest of the input is the file's content, read in pieces of the first byte's size.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz_input.h"
#include "net/multipart.h"

using namespace dravo;

namespace {

// The file the content is written to, made once and removed at exit.
struct ScratchFile {
  std::string path;
  ScratchFile() {
    char name[] = "/tmp/dravo-fuzz-form.XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) std::abort();
    close(fd);
    path = name;
  }
  ~ScratchFile() { unlink(path.c_str()); }
};

const std::string& scratchFile() {
  static const ScratchFile file;
  return file.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto f = fuzz::fields(data, size);
  const std::string directory = fuzz::field(f, 0);
  const std::string filename = net::windowsBaseName(fuzz::field(f, 1));
  // No name can end the part's header line.
  DRAVO_FUZZ_CHECK(net::escapeQuoted(fuzz::field(f, 1)).find_first_of("\r\n") == std::string::npos);

  std::string content;
  for (size_t i = 2; i < f.size(); ++i) content += (i > 2 ? "\n" : "") + f[i];
  const size_t piece = content.empty() ? 1 : static_cast<unsigned char>(content[0]) % 97 + 1;
  {
    FILE* out = std::fopen(scratchFile().c_str(), "wb");
    if (!out) std::abort();
    std::fwrite(content.data(), 1, content.size(), out);
    std::fclose(out);
  }

  const std::string boundary(60, 'b');
  net::MultipartFileBody body;
  if (body.open(scratchFile(), boundary, directory, filename)) std::abort();
  const std::string want = net::formHead(boundary, directory, filename) + content + net::formTail(boundary);
  DRAVO_FUZZ_CHECK(body.size() == want.size());
  for (int round = 0; round < 2; ++round) {  // once, and again after a rewind
    std::string got;
    char buf[97];
    size_t n = 0;
    do {
      if (body.read(buf, piece, n)) std::abort();
      got.append(buf, n);
    } while (n > 0);
    DRAVO_FUZZ_CHECK(got == want);
    if (body.rewind()) std::abort();
  }
  return 0;
}
