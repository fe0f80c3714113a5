#pragma once
// The directory archiver: the walk over a source tree and one archive entry per visited
// path, over a given file system and number of threads, so that tests can inject faults
// (a read that fails half-way, a disk that fills up) and compare thread counts.
// cmd::zipDirectory runs it on the native file system with zipThreads.
#include <cstdint>
#include <optional>
#include <string>

#include "archive/exclude.h"
#include "platform/fs.h"
#include "util/error.h"
#include "util/progress.h"

namespace dravo::archive {

// Packs the tree at sourceDir into the archive destZip.
//
// The archive is written to a temporary file beside destZip and moved onto it only when
// complete, so a failed run leaves no partial archive and an existing destZip as it was.
// The failure texts name the paths the user gave: "<op> <path>: <system message>", with
// the same operation words on every platform. Each entry and the bytes read are told to
// `progress`; the way to the destination that was chosen goes to `chosen`, when given.
// With `latestTime`, no entry carries a later time (ZipWriter). What `exclusions` leave
// out is neither walked nor written.
Status zipDirectoryOn(platform::FileSystem& fs, const std::string& sourceDir, const std::string& destZip,
                      unsigned threads, ProgressReport& progress = noProgress(), platform::Choice* chosen = nullptr,
                      std::optional<int64_t> latestTime = std::nullopt, const Exclusions& exclusions = {});

// How the descriptors a run may still open are shared out, so that no tree, however deep
// or wide, runs out of them whatever the limit on open files.
struct DescriptorShares {
  size_t heldLevels;   // directories the walk holds open: the source and the deepest ones
  size_t deepestHeld;  // of them, the deepest levels of the path being walked (the rest spread)
  size_t foldersKept;  // folders kept open for small files handed over and not yet opened
  size_t foldersAhead; // folders opened and listed ahead of the walk, not yet walked
  size_t smallFiles;   // small files open at once, each while it is read
  size_t largeFiles;   // large files open at once, each from the walk's open to its last read
};
// The shares of `left` descriptors (FileSystem::descriptorsLeft), less a few that the run
// keeps for itself. A few more than are left are shared out when that is too few for the
// least that the walk needs (3 folders and 2 files); a limit that low fails as before.
DescriptorShares shareDescriptors(size_t left);

// How many threads compress: `setting` (DRAVO_ZIP_THREADS) when it is not 0, else
// `usable` (the processors the process may use); at least 1, at most
// EntryPipeline::kMaxThreads.
unsigned zipThreads(unsigned setting, unsigned usable);

}  // namespace dravo::archive
