// A file system in memory for the walk's and the pipeline's tests: a tree of nodes, faults
// injected by name (a listing refused, a read that fails half-way, a disk that fills up, a
// file that changes size between examining and reading), and a record of what was opened.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "archive/paths.h"
#include "platform/fs.h"

namespace dravo::unit {

using archive::cleanPath;
using archive::PathStyle;

struct FakeNode {
  uint32_t mode;
  std::string data;
  uint64_t inode;
  int64_t mtime = 1622512801;
};

class FakeOutput : public platform::ArchiveOutput {
 public:
  FakeOutput(std::string& committed, bool& dropped, uint64_t failAfter, platform::FileId own)
      : committed_(committed), dropped_(dropped), failAfter_(failAfter), own_(own) {}
  ~FakeOutput() override { dropped_ = !done_; }
  int write(const void* data, size_t n) override {
    if (refused_) ++writesAfterRefusal;
    if (bytes_.size() + n > failAfter_) {
      refused_ = true;
      return ENOSPC;
    }
    bytes_.append(static_cast<const char*>(data), n);
    return 0;
  }
  int commit() override {
    committed_ = bytes_;
    done_ = true;
    return 0;
  }
  bool isOwnFile(const platform::FileId& id) const override { return id == own_; }
  static inline int writesAfterRefusal = 0;

 private:
  bool refused_ = false;
  std::string bytes_;
  std::string& committed_;
  bool& dropped_;
  uint64_t failAfter_;
  platform::FileId own_;
  bool done_ = false;
};

class FakeReader : public platform::FileReader {
 public:
  FakeReader(const std::string& data, uint64_t failAt, bool changing = false)
      : data_(data), failAt_(failAt), changing_(changing) {
    std::lock_guard lock(countMutex());
    maxOpen = std::max(maxOpen, ++open);
  }
  ~FakeReader() override {
    std::lock_guard lock(countMutex());
    --open;
  }
  static inline size_t open = 0, maxOpen = 0;  // files open at once
  static std::mutex& countMutex() {
    static std::mutex mu;
    return mu;
  }
  // The stamp of a file that changes while read differs once a read has been made.
  bool stamp(platform::FileStamp& stamp) override {
    stamp = platform::FileStamp{0, 0, data_.size(), changing_ && touched_ ? 2 : 1};
    return true;
  }
  int read(void* buf, size_t n, size_t& got) override {
    got = 0;
    touched_ = true;
    if (at_ >= failAt_) return EIO;
    // The bytes before the failing place, then the failure.
    got = std::min<size_t>({n, data_.size() - at_, static_cast<size_t>(std::min<uint64_t>(failAt_ - at_, SIZE_MAX))});
    std::memcpy(buf, data_.data() + at_, got);
    at_ += got;
    return 0;
  }
  int readAt(uint64_t offset, void* buf, size_t n, size_t& got) override {
    got = 0;
    touched_ = true;
    if (offset >= failAt_) return EIO;
    if (offset >= data_.size()) return 0;
    const size_t at = static_cast<size_t>(offset);
    got = std::min<size_t>({n, data_.size() - at, static_cast<size_t>(std::min<uint64_t>(failAt_ - at, SIZE_MAX))});
    std::memcpy(buf, data_.data() + at, got);
    return 0;
  }

 private:
  const std::string& data_;
  uint64_t failAt_;
  bool changing_;
  std::atomic<bool> touched_ = false;  // pieces are read on several threads at once
  size_t at_ = 0;
};

class FakeFs;

// The pipeline's threads open small files on threads of their own: the fake file system's
// state is read and changed under this.
inline std::mutex fakeFsMutex;

// A directory of the fake file system: its children by the joined path.
class FakeDir : public platform::Directory {
 public:
  // Closed by whichever thread lets go of it last (the walk's, or the pipeline's once it
  // has opened the last small file in it).
  FakeDir(FakeFs& fs, std::string path) : fs_(fs), path_(std::move(path)) {
    std::lock_guard lock(fakeFsMutex);
    maxOpen = std::max(maxOpen, ++open);
  }
  ~FakeDir() override {
    std::lock_guard lock(fakeFsMutex);
    --open;
  }
  int listNames(std::vector<std::string>& names) override;
  int examine(const std::string& name, platform::FileInfo& info) override;
  int openDirectory(const std::string& name, const platform::FileId& id,
                    std::unique_ptr<platform::Directory>& dir) override;
  int openData(const std::string& name, const platform::FileInfo& examined,
               std::unique_ptr<platform::FileReader>& reader, platform::FileInfo& opened) override;

  static inline size_t open = 0, maxOpen = 0;  // directories held open at once

 private:
  std::string child(const std::string& name) const;
  FakeFs& fs_;
  std::string path_;
};

class FakeFs : public platform::FileSystem {
 public:
  explicit FakeFs(bool windows) : windows_(windows) {}
  bool windowsPaths() const override { return windows_; }
  int examineSource(const std::string& path, platform::FileInfo& info) override { return examine(path, info); }
  int openSource(const std::string& path, std::unique_ptr<platform::Directory>& dir) override {
    if ((nodes.at(clean(path)).mode & platform::kModeTypeMask) != platform::kModeDirectory) return ENOTDIR;
    dir = std::make_unique<FakeDir>(*this, clean(path));
    return 0;
  }
  size_t descriptorsLeft() const override { return left; }
  int createArchive(const std::string& dest, std::unique_ptr<platform::ArchiveOutput>& out) override {
    if (dest.empty()) return ENOENT;
    out = std::make_unique<FakeOutput>(committed, dropped, diskSize, platform::FileId{1, 999});
    return 0;
  }

  int examine(const std::string& path, platform::FileInfo& info) {
    std::lock_guard lock(fakeFsMutex);
    if (path.empty()) return ENOENT;
    auto it = nodes.find(clean(path));
    if (it == nodes.end() || vanished.count(path)) return ENOENT;
    info.mode = it->second.mode;
    const auto skew = sizeSkew.find(path);
    info.size = it->second.data.size() + (skew == sizeSkew.end() ? 0 : skew->second);
    info.mtimeSeconds = it->second.mtime;
    info.id = platform::FileId{1, it->second.inode};
    return 0;
  }

  std::string clean(const std::string& path) const {
    return cleanPath(path, windows_ ? PathStyle::Windows : PathStyle::Posix);
  }
  std::string separator() const { return windows_ ? "\\" : "/"; }

  void add(const std::string& path, uint32_t mode, std::string data = "") {
    nodes[path] = FakeNode{mode, std::move(data), ++lastInode};
  }

  std::map<std::string, FakeNode> nodes;
  std::set<std::string> vanished, unlistable, unreadable;
  std::map<std::string, uint64_t> failReadAt;
  std::map<std::string, int64_t> sizeSkew;  // examined as this much larger (smaller) than it is read
  // Put in the name's place once it has been examined, just before it is opened: another
  // file, a pipe, a link, a directory (a swap in the time between the two).
  std::map<std::string, FakeNode> swapAtOpen;
  std::set<std::string> changingWhileRead;  // its open file's size and time differ after the read
  // The listing of `early` waits until that of `later` has begun: `later` is listed out of
  // turn, ahead of the walk (at most a while: a walk that lists in turn only is timedOut).
  struct ListGate {
    std::string early, later;
    bool laterListed = false, timedOut = false;
    std::condition_variable cv;
  };
  std::shared_ptr<ListGate> gate;
  std::vector<std::string> listed;  // the folders whose listing began, in that order
  uint64_t diskSize = UINT64_MAX;
  size_t left = SIZE_MAX;  // descriptors the limit leaves
  std::string committed;
  bool dropped = false;
  std::vector<std::string> opened;
  size_t directoryOpens = 0;
  std::string replacedWhenReopened;  // a directory that another replaces after its first open
  int opensOfReplaced = 0;
  uint64_t lastInode = 0;

 private:
  bool windows_;
};

inline std::string FakeDir::child(const std::string& name) const { return path_ + fs_.separator() + name; }

inline int FakeDir::listNames(std::vector<std::string>& names) {
  std::unique_lock lock(fakeFsMutex);  // folders are listed on several threads at once
  fs_.listed.push_back(path_);
  if (const auto gate = fs_.gate) {
    if (path_ == gate->later) {
      gate->laterListed = true;
      gate->cv.notify_all();
    }
    if (path_ == gate->early) {
      gate->timedOut = !gate->cv.wait_for(lock, std::chrono::seconds(20), [&] { return gate->laterListed; });
    }
  }
  if (fs_.unlistable.count(path_)) return EACCES;
  const std::string prefix = path_ + fs_.separator();
  for (const auto& [path, node] : fs_.nodes) {
    if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
        path.find(fs_.separator(), prefix.size()) == std::string::npos) {
      names.insert(names.begin(), path.substr(prefix.size()));  // reverse order: the walk sorts
    }
  }
  return 0;
}

inline int FakeDir::examine(const std::string& name, platform::FileInfo& info) { return fs_.examine(child(name), info); }

inline int FakeDir::openDirectory(const std::string& name, const platform::FileId& id,
                           std::unique_ptr<platform::Directory>& dir) {
  {
    std::lock_guard lock(fakeFsMutex);
    ++fs_.directoryOpens;
    if (auto swap = fs_.swapAtOpen.find(child(name)); swap != fs_.swapAtOpen.end()) {
      fs_.nodes[child(name)] = swap->second;
      fs_.swapAtOpen.erase(swap);
    }
    if (child(name) == fs_.replacedWhenReopened && fs_.opensOfReplaced++ == 1) {
      fs_.nodes[child(name)].inode = ++fs_.lastInode;  // another directory took the name
    }
  }
  platform::FileInfo info;
  if (const int code = fs_.examine(child(name), info)) return code;
  if (info.id != id) return ENOENT;
  if (!info.isDirectory()) return ENOTDIR;
  dir = std::make_unique<FakeDir>(fs_, child(name));
  return 0;
}

inline int FakeDir::openData(const std::string& name, const platform::FileInfo&,
                             std::unique_ptr<platform::FileReader>& reader, platform::FileInfo& opened) {
  const std::string path = child(name);
  {
    std::lock_guard lock(fakeFsMutex);
    fs_.opened.push_back(path);
    if (fs_.unreadable.count(path)) return EACCES;
    if (auto swap = fs_.swapAtOpen.find(path); swap != fs_.swapAtOpen.end()) {
      fs_.nodes[path] = swap->second;
      fs_.swapAtOpen.erase(swap);
    }
  }
  if (const int code = fs_.examine(path, opened)) return code;
  const uint32_t type = opened.mode & platform::kModeTypeMask;
  if (type != 0100000 && type != platform::kModeSymlink) return 0;  // never read
  std::lock_guard lock(fakeFsMutex);
  const auto fail = fs_.failReadAt.find(path);
  reader = std::make_unique<FakeReader>(fs_.nodes.at(path).data, fail == fs_.failReadAt.end() ? UINT64_MAX : fail->second,
                                        fs_.changingWhileRead.count(path) > 0);
  return 0;
}

}  // namespace dravo::unit
