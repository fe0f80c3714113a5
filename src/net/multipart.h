#pragma once
// The components-upload form: three parts (the target directory, the file's name and
// the file's content) laid out byte for byte, streamed from the file so that memory
// stays flat whatever its size.
#include <cstdint>
#include <string>

#include "net/http.h"
#include "platform/file.h"
#include "util/error.h"
#include "util/sha256.h"

namespace dravo::net {

// The base name of a path by the Windows rules, on every platform: "\" and "/" both
// separate, a drive letter or UNC server-and-share prefix is dropped, an empty path
// gives "." and a path of separators alone gives "\".
std::string windowsBaseName(const std::string& path);

// The name a Windows system opens for a path's last part: without its trailing dots and
// spaces ("app.zip " and "app.zip." open "app.zip"). A name of dots and spaces alone
// stays as it is.
std::string windowsOpenedName(const std::string& name);

// A parameter value inside Content-Disposition: '\' doubled, '"' preceded by '\', CR and
// LF sent as "%0D" and "%0A" (as browsers send form file names), so that no name can
// end the part's header line. Every other byte stays as it is.
std::string escapeQuoted(const std::string& value);

// 60 lower-case hexadecimal characters from 30 bytes of the secure random source.
Status newBoundary(std::string& boundary);

// Everything before the file's bytes, and everything after them.
std::string formHead(const std::string& boundary, const std::string& directory, const std::string& filename);
std::string formTail(const std::string& boundary);

// The form around one file's content. The file is opened once and may be sent in more
// than one form: each upload of a run sends the very file that was opened first, even
// when the path has been given another file meanwhile. One file's bytes, for real: the
// first send that reads the file's bytes to their end takes their SHA-256, every later
// one is compared with it as its last byte is read, and before each send (a retry, the
// next upload) the open file's stamp must be what it was when opened. A file rewritten
// in place meanwhile fails the send, naming the file as changed while it was published.
class MultipartFileBody : public BodySource {
 public:
  // Opens the file and checks it is a readable regular file. Failures: the file
  // layer's "open <path>: <reason>" and "read <path>: <reason>".
  Status openFile(const std::string& path);
  bool isOpen() const { return file_.isOpen(); }
  // The form the open file is sent in from now on, read from its start.
  void setForm(const std::string& boundary, const std::string& directory, const std::string& filename);
  // openFile, then setForm.
  Status open(const std::string& path, const std::string& boundary, const std::string& directory,
              const std::string& filename);

  uint64_t size() const override { return head_.size() + fileSize_ + tail_.size(); }
  Status rewind() override;
  // Fails with "read <path>: <reason>", or when the file no longer has the size it had
  // when opened, or when its bytes are not those of the first send.
  Status read(char* buf, size_t n, size_t& got) override;

 private:
  platform::InputFile file_;
  std::string head_, tail_;
  uint64_t fileSize_ = 0;
  uint64_t pos_ = 0;  // position in the whole body
  bool fileEndChecked_ = false;
  platform::FileStamp stamp_;  // when opened
  Sha256 running_;             // of the file's bytes read by this send so far
  bool first_ = true;          // no send has read the file's bytes to their end yet
  Sha256::Digest sent_{};      // the digest of the first send that did

  Status unchanged();
  Error changed() const;
};

}  // namespace dravo::net
