#pragma once
// Reading the next names of the folder being walked ahead of the walk, on a few threads of
// their own, so that the walk's own thread does not spend a tree of small files in system
// calls: a reader examines a name, opens it if it is a file to be read, reads its first
// bytes (all of a small file) into a buffer of its own and closes it once read to its end.
// The walk takes the results back in its own order and reports what each met at that
// name's turn, so failures come out in walk order as before; only the order in which files
// are opened changes (a later file may be opened before an earlier one's failure ends the
// walk). The walk keeps its own checks: what the readers found is what it would have found
// examining and opening the name itself.
//
// Bounds: at most kSlots names are asked for and not yet taken back, which bounds the
// buffers (kHeadSize bytes each at most) and the files held open. A reader uses only the
// folder that the walk is in; before the walk goes down into a subfolder it withdraws what
// the readers have not begun and waits for what they are doing (settle), so no folder is
// held open for the readers beyond those the walk holds.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"

namespace dravo::archive {

// Whether the walk reads the data of a name it examined as `info` (not a folder, not a
// device, named pipe or socket): the one test of what gets opened, for the walk and its
// readers alike.
inline bool readsData(const platform::FileInfo& info) { return !info.isDirectory() && !info.isSpecial(); }

// What was found of one name, as the walk would have found it.
struct LookAhead {
  int examineCode = 0;  // examining failed with it: nothing else was done
  platform::FileInfo info;
  // Opened and read ahead: a file to read (not a folder, not a device, not the archive's
  // own). Otherwise the walk opens it itself if it reads it.
  bool opened = false;
  int openCode = 0;     // opening failed with it
  std::unique_ptr<platform::FileReader> reader;  // the open file, while not read to its end
  std::unique_ptr<uint8_t[]> head;               // its first bytes, in kHeadSize bytes of room
  size_t headSize = 0;
  int readCode = 0;    // reading after those bytes failed with it
  bool ended = false;  // the whole file is in head; it is closed
};

class ReadAhead {
 public:
  // The most names asked for and not taken back, and the most bytes read ahead of one file.
  static constexpr size_t kSlots = 48;
  static constexpr size_t kHeadSize = size_t{64} << 10;
  // How many reader threads serve `threads` compression threads: none for two or fewer,
  // where the walk's thread keeps up by itself.
  static unsigned readersFor(unsigned threads);

  struct Ask;

  // Starts `readers` threads (0: ask() always declines). `out`: the archive being written,
  // which the readers never open.
  ReadAhead(unsigned readers, const platform::ArchiveOutput& out);
  // Stops the readers, waits for them, and closes whatever was not taken back.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Asks for `name` in `dir`, which stays open until the ask is taken back or settled;
  // null when no slot is free (or there are no readers). The readers start on what was
  // asked at the next wake().
  std::shared_ptr<Ask> ask(platform::Directory& dir, const std::string& name);
  void wake();
  // What was found of an ask: waits for the reader, or does the work here if no reader has
  // begun it. The ask's slot is free again.
  LookAhead take(Ask& ask);
  // Before the walk leaves `dir` for a subfolder: the asks at the back of `asks` that no
  // reader has begun are withdrawn (removed from it, their slots freed); those being done
  // are waited for. Afterwards no reader uses the folder.
  void settle(std::deque<std::shared_ptr<Ask>>& asks);

  // Gives back the room of a head taken and used, for the next ones: buffers are kept
  // rather than allocated and freed on different threads, file after file.
  void recycle(LookAhead& found);

 private:
  void serve();
  // Examines, opens and reads the start of ask's name, into `spare` if it is not null.
  void lookAt(Ask& ask, std::unique_ptr<uint8_t[]> spare);
  std::unique_ptr<uint8_t[]> spareRoom();  // with mu_ held: a buffer from spare_, or null

  const platform::ArchiveOutput& out_;
  std::mutex mu_;
  std::condition_variable askCv_, doneCv_;
  std::deque<std::shared_ptr<Ask>> queue_;  // asked, in order; some may be taken or withdrawn
  size_t inUse_ = 0;                        // slots asked for and not taken back
  std::vector<std::unique_ptr<uint8_t[]>> spare_;  // room for heads, kHeadSize bytes each
  bool stopping_ = false;
  std::vector<std::thread> readers_;
};

}  // namespace dravo::archive
