// zipDirectory: the walk over the source tree and one archive entry per visited path.
//
// The archive is written to a temporary file beside destZip and moved onto it only when
// complete, so a failed run leaves no partial archive and an existing destZip as it was.
// The failure texts name the paths the user gave: "<op> <path>: <system message>", with
// the same operation words on every platform.
#include <algorithm>
#include <memory>
#include <vector>

#include "archive/compressor.h"
#include "archive/paths.h"
#include "archive/zip_format.h"
#include "archive/zip_writer.h"
#include "cmd/zip.h"
#include "cmd/zip_walk.h"
#include "console/progress.h"
#include "platform/file.h"

namespace dravo::cmd {

namespace {

constexpr size_t kChunkSize = 32768;

// The archive file under the writer; its failures read "write <destZip>: <reason>".
class OutputSink : public archive::ByteSink {
 public:
  OutputSink(platform::ArchiveOutput& out, const std::string& destZip) : out_(out), destZip_(destZip) {}
  Status write(const void* data, size_t n) override {
    if (const int code = out_.write(data, n)) return platform::fileError("write", destZip_, code);
    return std::nullopt;
  }

 private:
  platform::ArchiveOutput& out_;
  const std::string& destZip_;
};

class TreePacker {
 public:
  TreePacker(platform::FileSystem& fs, const std::string& sourceDir, platform::ArchiveOutput& out,
             archive::ZipWriter& writer)
      : fs_(fs),
        style_(fs.windowsPaths() ? archive::PathStyle::Windows : archive::PathStyle::Posix),
        sourceDir_(sourceDir),
        out_(out),
        writer_(writer),
        chunk_(kChunkSize) {}

  // Depth-first, pre-order; each directory's names in byte order; links not followed
  // below the source (a link is an entry of its own, its target text the data). Every
  // name is examined and opened through its open parent directory; paths serve only to
  // name entries and failures.
  Status walk() {
    platform::FileInfo info;
    if (const int code = fs_.examineSource(sourceDir_, info)) {
      return platform::fileError(sourceDir_.empty() ? "Lstat" : "CreateFile", sourceDir_, code);
    }
    std::unique_ptr<platform::Directory> dir;
    if (const int code = fs_.openSource(sourceDir_, dir)) return platform::fileError("open", sourceDir_, code);
    return visitDirectory(sourceDir_, *dir);
  }

 private:
  // The entries below the open directory `dir`, named `path`.
  Status visitDirectory(const std::string& path, platform::Directory& dir) {
    std::vector<std::string> names;
    if (const int code = dir.listNames(names)) return platform::fileError("open", path, code);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      const std::string child = archive::joinPath(path, name, style_);
      platform::FileInfo info;
      if (const int code = dir.examine(name, info)) return platform::fileError("CreateFile", child, code);
      if (out_.isOwnFile(info.id)) continue;  // the archive being written, or the one it replaces
      if (info.isDirectory()) {
        std::unique_ptr<platform::Directory> sub;
        if (const int code = dir.openDirectory(name, sub)) return platform::fileError("open", child, code);
        if (auto err = addEntry(child, info, nullptr)) return err;
        if (auto err = visitDirectory(child, *sub)) return err;
        continue;
      }
      std::unique_ptr<platform::FileReader> reader;
      if (const int code = dir.openData(name, info, reader)) return platform::fileError("open", child, code);
      if (auto err = addEntry(child, info, std::move(reader))) return err;
    }
    return std::nullopt;
  }

  // The entry of a directory (no reader) or of a file with its data.
  Status addEntry(const std::string& filePath, const platform::FileInfo& info,
                  std::unique_ptr<platform::FileReader> reader) {
    const auto relPath = archive::entryName(sourceDir_, filePath, style_);
    if (!relPath) return fail("Rel: can't make " + filePath + " relative to " + sourceDir_);
    console::progressEntry(*relPath);
    const uint32_t attrs = archive::externalAttributes(info.mode);
    if (info.isDirectory()) return writer_.addDirectory(*relPath, info.mtimeSeconds, attrs);
    if (auto e = writer_.beginFile(*relPath, info.mtimeSeconds, attrs)) return e;
    return copyFile(filePath, std::move(reader));
  }

  // The file's bytes through the compressor into the open entry, then its descriptor.
  Status copyFile(const std::string& path, std::unique_ptr<platform::FileReader> reader) {
    compressor_.begin();
    for (;;) {
      size_t got = 0;
      if (const int code = reader->read(chunk_.data(), chunk_.size(), got)) {
        return platform::fileError("read", path, code);
      }
      if (got == 0) break;
      console::progressBytes(got);
      if (auto err = compressor_.update(chunk_.data(), got, writer_.data())) return err;
    }
    reader.reset();
    archive::EntrySums sums;
    if (auto err = compressor_.finish(writer_.data(), sums)) return err;
    return writer_.endFile(sums);
  }

  platform::FileSystem& fs_;
  const archive::PathStyle style_;
  const std::string& sourceDir_;
  platform::ArchiveOutput& out_;
  archive::ZipWriter& writer_;
  archive::EntryCompressor compressor_;
  std::vector<unsigned char> chunk_;
};

}  // namespace

Status zipDirectoryOn(platform::FileSystem& fs, const std::string& sourceDir, const std::string& destZip) {
  std::unique_ptr<platform::ArchiveOutput> out;
  if (const int code = fs.createArchive(destZip, out)) {
    return wrap("创建Zip文件失败", platform::fileError("open", destZip, code));
  }
  OutputSink sink(*out, destZip);
  archive::ZipWriter writer(sink);
  TreePacker packer(fs, sourceDir, *out, writer);
  if (auto err = packer.walk()) return err;  // out is dropped: no partial archive
  if (auto err = writer.finish()) return err;
  if (const int code = out->commit()) return platform::fileError("write", destZip, code);
  return std::nullopt;
}

Status zipDirectory(const std::string& sourceDir, const std::string& destZip) {
  return zipDirectoryOn(platform::nativeFileSystem(), sourceDir, destZip);
}

}  // namespace dravo::cmd
