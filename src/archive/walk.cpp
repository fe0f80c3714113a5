// The walk over the source tree and one archive entry per visited path.
//
// The walk reads each file in order and hands its bytes to the pipeline, which compresses
// them on a pool of threads and writes the entries in walk order (archive/pipeline.h).
#include "archive/walk.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/paths.h"
#include "archive/pipeline.h"
#include "archive/zip_format.h"
#include "archive/zip_writer.h"
#include "console/progress.h"
#include "platform/error.h"

namespace dravo::archive {

namespace {

// The archive file under the writer; its failures read "write <destZip>: <reason>".
class OutputSink : public ByteSink {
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

// An open source file as the pipeline reads it; its failures read "read <path>: <reason>".
class FileSource : public ByteSource {
 public:
  FileSource(platform::FileReader& reader, const std::string& path) : reader_(reader), path_(path) {}
  Status read(void* buf, size_t n, size_t& got) override {
    if (const int code = reader_.read(buf, n, got)) return platform::fileError("read", path_, code);
    console::progressBytes(got);
    return std::nullopt;
  }

 private:
  platform::FileReader& reader_;
  const std::string& path_;
};

class TreePacker {
 public:
  TreePacker(platform::FileSystem& fs, const std::string& sourceDir, platform::ArchiveOutput& out,
             EntryPipeline& pipeline)
      : fs_(fs),
        style_(fs.windowsPaths() ? PathStyle::Windows : PathStyle::Posix),
        sourceDir_(sourceDir),
        out_(out),
        pipeline_(pipeline) {}

  // Depth-first, pre-order; each directory's names in byte order; links not followed
  // below the source (a link is an entry of its own, its target text the data). Every
  // name is examined and opened through its open parent directory; paths serve only to
  // name entries and failures. The directories being walked are kept in a list of their
  // own, not one call deeper per level, so no depth of tree can overflow the stack.
  Status walk() {
    platform::FileInfo info;
    if (const int code = fs_.examineSource(sourceDir_, info)) {
      return platform::fileError(sourceDir_.empty() ? "Lstat" : "CreateFile", sourceDir_, code);
    }
    std::unique_ptr<platform::Directory> dir;
    if (const int code = fs_.openSource(sourceDir_, dir)) return platform::fileError("open", sourceDir_, code);
    if (auto err = enter(sourceDir_, std::move(dir))) return err;
    while (!open_.empty()) {
      OpenDir& top = open_.back();
      if (top.next == top.names.size()) {
        open_.pop_back();
        continue;
      }
      const std::string& name = top.names[top.next++];
      const std::string child = joinPath(top.path, name, style_);
      if (const int code = top.dir->examine(name, info)) return platform::fileError("CreateFile", child, code);
      if (out_.isOwnFile(info.id)) continue;  // the archive being written, or the one it replaces
      if (info.isDirectory()) {
        std::unique_ptr<platform::Directory> sub;
        if (const int code = top.dir->openDirectory(name, sub)) return platform::fileError("open", child, code);
        if (auto err = addEntry(child, info, nullptr)) return err;
        if (auto err = enter(child, std::move(sub))) return err;  // `top` and `name` are not used after
        continue;
      }
      std::unique_ptr<platform::FileReader> reader;
      if (const int code = top.dir->openData(name, info, reader)) return platform::fileError("open", child, code);
      if (auto err = addEntry(child, info, std::move(reader))) return err;
    }
    return std::nullopt;
  }

 private:
  // A directory being walked: open, its names sorted, the next one to visit.
  struct OpenDir {
    std::string path;
    std::unique_ptr<platform::Directory> dir;
    std::vector<std::string> names;
    size_t next = 0;
  };

  // Lists the open directory `dir`, named `path`, and makes it the one being walked.
  Status enter(const std::string& path, std::unique_ptr<platform::Directory> dir) {
    std::vector<std::string> names;
    if (const int code = dir->listNames(names)) return platform::fileError("open", path, code);
    std::sort(names.begin(), names.end());
    open_.push_back(OpenDir{path, std::move(dir), std::move(names)});
    return std::nullopt;
  }

  // The entry of a directory (no reader) or of a file with its data.
  Status addEntry(const std::string& filePath, const platform::FileInfo& info,
                  std::unique_ptr<platform::FileReader> reader) {
    const auto relPath = entryName(sourceDir_, filePath, style_);
    if (!relPath) return fail("Rel: can't make " + filePath + " relative to " + sourceDir_);
    console::progressEntry(*relPath);
    const uint32_t attrs = externalAttributes(info.mode);
    if (info.isDirectory()) return pipeline_.addDirectory(*relPath, info.mtimeSeconds, attrs);
    if (auto e = pipeline_.beginFile(*relPath, info.mtimeSeconds, attrs)) return e;
    return copyFile(filePath, *reader);
  }

  // The file's bytes, read to the end, into the begun entry.
  Status copyFile(const std::string& path, platform::FileReader& reader) {
    FileSource source(reader, path);
    return pipeline_.readFile(source);
  }

  platform::FileSystem& fs_;
  const PathStyle style_;
  const std::string& sourceDir_;
  platform::ArchiveOutput& out_;
  EntryPipeline& pipeline_;
  std::vector<OpenDir> open_;  // from the source directory down to the one being walked
};

}  // namespace

unsigned zipThreads(const std::optional<std::string>& setting, unsigned usable) {
  constexpr unsigned kMax = EntryPipeline::kMaxThreads;
  if (setting && !setting->empty() &&
      std::all_of(setting->begin(), setting->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned n = 0;
    for (const char c : *setting) n = std::min(n * 10 + static_cast<unsigned>(c - '0'), kMax + 1);
    if (n > 0) return std::min(n, kMax);
  }
  return std::clamp(usable, 1u, kMax);
}

Status zipDirectoryOn(platform::FileSystem& fs, const std::string& sourceDir, const std::string& destZip,
                      unsigned threads) {
  std::unique_ptr<platform::ArchiveOutput> out;
  if (const int code = fs.createArchive(destZip, out)) {
    return wrap("创建Zip文件失败", platform::fileError("open", destZip, code));
  }
  OutputSink sink(*out, destZip);
  ZipWriter writer(sink);
  EntryPipeline pipeline(writer, threads);
  TreePacker packer(fs, sourceDir, *out, pipeline);
  if (auto err = pipeline.finish(packer.walk())) return err;  // out is dropped: no partial archive
  if (const int code = out->commit()) return platform::fileError(out->failedStep(), destZip, code);
  return std::nullopt;
}

}  // namespace dravo::archive
