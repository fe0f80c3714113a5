/*
 * Builds a multipart upload form around one file and streams it as a single body: generated head,
 * the file's bytes, generated tail. Opening the file fixes its size and stamp, and the size
 * announced for the body rests on that size. Reads walk one position through the three sections,
 * hashing the file's bytes on the way. Before the tail goes out, the file must have ended where it
 * did at opening, and from the second complete send on its digest must equal the first one's. A
 * send that repeats the body, or puts the same open file in a new form, has to start with a
 * rewind.
 */
#include "net/multipart.h"

#include <algorithm>
#include <cstring>

#include "platform/random.h"
#include "util/quote.h"
#include "util/windows_path.h"

namespace dravo::net {

namespace {

std::string changedSize(const std::string& path) {
  return "read " + path + ": the file changed size while it was being sent";
}

}  // namespace

std::string windowsBaseName(const std::string& path) {
  if (path.empty()) return ".";
  std::string p = path;
  while (!p.empty() && isWindowsSeparator(p.back())) p.pop_back();
  // The prefix goes after the trailing separators, so what is left of a bare drive or share root
  // is empty and ends as "\" below.
  p.erase(0, windowsVolumeNameLength(p));
  size_t i = p.size();
  while (i > 0 && !isWindowsSeparator(p[i - 1])) --i;
  p.erase(0, i);
  if (p.empty()) return "\\";
  return p;
}

std::string windowsOpenedName(const std::string& name) {
  const size_t end = name.find_last_not_of(". ");
  // For "app.zip. " the last character kept is at index 6, so the first 7 are returned. A name of
  // dots and spaces alone has no such character and would otherwise become empty.
  return end == std::string::npos ? name : name.substr(0, end + 1);
}

std::string escapeQuoted(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
  }
  return out;
}

Status newBoundary(std::string& boundary) {
  unsigned char bytes[30];
  if (auto err = platform::secureRandom(bytes, sizeof bytes)) return err;
  static const char* const hex = "0123456789abcdef";
  boundary.clear();
  for (unsigned char b : bytes) {
    // The high half goes first and a leading zero is kept, so byte 0x0a gives "0a" and the length
    // is the same for whatever bytes are drawn.
    boundary += hex[b >> 4];
    boundary += hex[b & 15];
  }
  return std::nullopt;
}

// The CRLF in front of a "--" line belongs to the delimiter, not to the value before it. The head
// ends with the blank line that closes the last part's header, so the file's first byte must
// follow directly. Only the filename parameter is escaped; the two text parts carry their values
// as given.
std::string formHead(const std::string& b, const std::string& directory, const std::string& filename) {
  std::string s;
  s += "--" + b + "\r\n";
  s += "Content-Disposition: form-data; name=\"raw.directory\"\r\n\r\n";
  s += directory;
  s += "\r\n--" + b + "\r\n";
  s += "Content-Disposition: form-data; name=\"raw.asset1.filename\"\r\n\r\n";
  s += filename;
  s += "\r\n--" + b + "\r\n";
  s += "Content-Disposition: form-data; name=\"raw.asset1\"; filename=\"" + escapeQuoted(filename) + "\"\r\n";
  s += "Content-Type: application/octet-stream\r\n\r\n";
  return s;
}

std::string formTail(const std::string& b) { return "\r\n--" + b + "--\r\n"; }

Status MultipartFileBody::open(const std::string& path, const std::string& boundary, const std::string& directory,
                               const std::string& filename) {
  if (auto err = openFile(path)) return err;
  setForm(boundary, directory, filename);
  return std::nullopt;
}

Status MultipartFileBody::openFile(const std::string& path) {
  if (auto err = file_.open(path)) return err;
  platform::FileKind kind = platform::FileKind::Other;
  // This size is used for the whole life of the open file: size() announces it and read() takes
  // exactly that many bytes.
  if (auto err = file_.stat(fileSize_, kind)) return err;
  if (auto err = file_.stamp(stamp_)) return err;
  // A newly opened file sets its own reference digest instead of being held to that of a file
  // opened earlier.
  first_ = true;
  if (kind == platform::FileKind::Directory) {
    // A directory opens on some systems; reading it gives the system's own reason.
    char probe;
    size_t got = 0;
    if (auto err = file_.read(&probe, 1, got)) return err;
  }
  // Nothing else is read from a pipe or a device: it might never answer.
  if (kind != platform::FileKind::Regular) return fail("read " + path + ": not a regular file");
  if (fileSize_ == 0) {
    // Some files the system makes as they are read report no size: their length is not
    // known before they are sent, and the form announces it in advance.
    char probe;
    size_t got = 0;
    if (auto err = file_.read(&probe, 1, got)) return err;
    if (got != 0) {
      return fail("read " + path +
                  ": the file reports a size of 0 but has content (a file the system makes as it is read?): copy it "
                  "to a regular file and send that");
    }
    if (auto err = file_.rewind()) return err;
  }
  return std::nullopt;
}

void MultipartFileBody::setForm(const std::string& boundary, const std::string& directory,
                                const std::string& filename) {
  // Only the form's state starts over here. The file stays where the last read left it, so after
  // an earlier send rewind() must come before the next read, or the file would seem to have
  // shrunk.
  head_ = formHead(boundary, directory, filename);
  tail_ = formTail(boundary);
  pos_ = 0;
  fileEndChecked_ = false;
  running_.reset();
}

Error MultipartFileBody::changed() const {
  return fail("the file " + quote(file_.path()) +
              " changed while it was published: its bytes are not those sent first, so nothing more is sent; "
              "publish it again once it is written");
}

Status MultipartFileBody::unchanged() {
  platform::FileStamp now;
  if (auto err = file_.stamp(now)) return err;
  if (!(now == stamp_)) return changed();
  return std::nullopt;
}

Status MultipartFileBody::rewind() {
  pos_ = 0;
  fileEndChecked_ = false;
  // A send broken off midway leaves a partial hash behind; without the reset the repeated bytes
  // would be added to it and the digests would differ.
  running_.reset();
  if (auto err = unchanged()) return err;
  return file_.rewind();
}

Status MultipartFileBody::read(char* buf, size_t n, size_t& got) {
  got = 0;
  const uint64_t headEnd = head_.size();
  const uint64_t fileEnd = headEnd + fileSize_;
  // One call may cross sections: with a head of 300 bytes and n = 512, it copies the 300 and then
  // asks the file for 212. A short file read just goes round again, so a successful call returns
  // fewer than n bytes only at the end of the body.
  while (got < n && pos_ < size()) {
    if (pos_ < headEnd) {
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n - got, headEnd - pos_));
      std::memcpy(buf + got, head_.data() + pos_, k);
      got += k;
      pos_ += k;
    } else if (pos_ < fileEnd) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(n - got, fileEnd - pos_));
      size_t k = 0;
      if (auto err = file_.read(buf + got, want, k)) return err;
      if (k == 0) return fail(changedSize(file_.path()));  // shorter than at the start
      running_.add(std::string_view(buf + got, k));
      got += k;
      pos_ += k;
    } else {
      // This runs before the first byte of the tail is handed out, so a changed file never gets
      // its closing boundary. The flag keeps the probe and the hash's finish to one run when the
      // tail takes several calls. An empty file passes through here too.
      if (!fileEndChecked_) {
        // A file that grew would send a body longer than announced.
        char probe;
        size_t k = 0;
        if (auto err = file_.read(&probe, 1, k)) return err;
        if (k != 0) return fail(changedSize(file_.path()));
        fileEndChecked_ = true;
        const Sha256::Digest digest = running_.finish();
        if (first_) {
          // Only a send that got through the whole file sets the reference; one that stopped
          // earlier leaves first_ true for the next.
          sent_ = digest;
          first_ = false;
        } else if (digest != sent_) {
          return changed();
        }
      }
      const size_t k = static_cast<size_t>(std::min<uint64_t>(n - got, size() - pos_));
      std::memcpy(buf + got, tail_.data() + (pos_ - fileEnd), k);
      got += k;
      pos_ += k;
    }
  }
  return std::nullopt;
}

}  // namespace dravo::net
