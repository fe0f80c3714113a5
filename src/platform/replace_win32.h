#pragma once
// The Windows steps that put a finished archive in the place of its destination (paths
// in the form the wide API takes, platform/wide_win32.h); output/plan.h decides which
// of them to take, the output (output_win32.cpp) classifies their failures.
#include <string>

namespace dravo::platform {

// Moves `finished` onto `target`. An existing target is replaced with ReplaceFileW, so it
// keeps its attributes (a hidden file stays hidden), its security descriptor and its
// creation time; a missing one is simply moved into place. `finished` is gone afterwards
// unless an error is returned. Returns 0 or an error code.
int moveIntoPlace(const std::wstring& finished, const std::wstring& target);

// What a copy into the target tells of a failure: the step ("read" or "write"), where it
// was met when not at the target, and what became of the target's old bytes.
struct CopyReport {
  const char* step = "write";
  std::wstring place;
  std::string note;
};

// The finished file is read through `finishedHandle`, open for reading (it may be marked
// to be deleted when closed, which no open by name gets past); `finished` is its name,
// for messages and for the folder of its volume.
//
// Makes sure the target's volume can take the finished file's bytes over the target's
// own, and the volume of the folder `savedPrefix` (folderPrefix's form) a copy of the
// target's old bytes (ERROR_DISK_FULL when not, nothing changed), then reserves the
// room where the file system can, without moving the target's end. Returns 0 or an
// error code.
int reserveRoom(void* finishedHandle, const std::wstring& finished, const std::wstring& target,
                const std::wstring& savedPrefix, CopyReport& report);

// Writes the finished file's bytes into the target itself, which stays the same file,
// and sets its end to that size. The target's old bytes are saved first in a new file in
// the folder `savedPrefix`; a shorter file's end is set before the first byte is written
// (a mapped view refuses that while nothing has changed); after any failure past that
// point the old bytes are put back, at the old length. The saved copy is removed unless
// that fails too (report.note then says where it is). Returns 0 or an error code.
int copyInto(void* finishedHandle, const std::wstring& finished, const std::wstring& target,
             const std::wstring& savedPrefix, CopyReport& report);

}  // namespace dravo::platform
