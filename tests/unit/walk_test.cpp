// The directory walk over a fake file system, faults injected.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "archive/pipeline.h"
#include "archive/walk.h"
#include "platform/error.h"
#include "archive_support.h"
#include "fake_fs.h"

namespace dravo {
namespace {

using namespace archive;
using namespace unit;

FakeFs sampleTree(bool windows) {
  FakeFs fs(windows);
  const std::string s = windows ? "\\" : "/";
  fs.add("src", 040755);
  fs.add("src" + s + "b.txt", 0100644, "bee");
  fs.add("src" + s + "a.txt", 0100644, sampleText(100000));
  fs.add("src" + s + "A", 040755);
  fs.add("src" + s + "A" + s + "z.txt", 0100444, "zed");
  fs.add("src" + s + "out.zip", 0100644, "old archive");
  fs.nodes["src" + s + "out.zip"].inode = 999;  // the destination's own identity
  return fs;
}

TEST(ZipWalk, SortedEntriesAndOwnArchiveSkipped) {
  // With and without readers ahead of the walk (from 3 threads on): the archive's own file
  // is never opened.
  for (const unsigned threads : {2u, 8u}) {
    for (bool windows : {false, true}) {
      FakeFs fs = sampleTree(windows);
      ASSERT_FALSE(zipDirectoryOn(fs, "src", "src/out.zip", threads));
      EXPECT_EQ(centralNames(fs.committed), (std::vector<std::string>{"A/", "A/z.txt", "a.txt", "b.txt"}));
      const std::string own = windows ? "src\\out.zip" : "src/out.zip";
      EXPECT_TRUE(std::find(fs.opened.begin(), fs.opened.end(), own) == fs.opened.end()) << threads;
    }
  }
}

TEST(ZipWalk, ReadFailingHalfWayLeavesNoArchive) {
  FakeFs fs = sampleTree(false);
  fs.failReadAt["src/a.txt"] = 40000;
  const auto err = zipDirectoryOn(fs, "src", "out.zip", 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "read src/a.txt: " + platform::systemMessage(EIO));
  EXPECT_TRUE(fs.dropped);
  EXPECT_EQ(fs.committed, "");
}

TEST(ZipWalk, DiskFillingUpLeavesNoArchive) {
  FakeFs fs = sampleTree(false);
  fs.diskSize = 2000;
  const auto err = zipDirectoryOn(fs, "src", "dist/out.zip", 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "write dist/out.zip: " + platform::systemMessage(ENOSPC));
  EXPECT_TRUE(fs.dropped);
  EXPECT_EQ(fs.committed, "");
}

TEST(ZipWalk, FailureTexts) {
  const std::string enoent = platform::systemMessage(ENOENT), eacces = platform::systemMessage(EACCES);
  {
    FakeFs fs = sampleTree(false);
    EXPECT_EQ(zipDirectoryOn(fs, "src", "", 2)->message, "创建Zip文件失败: open : " + enoent);
    EXPECT_EQ(zipDirectoryOn(fs, "", "o.zip", 2)->message, "Lstat : " + enoent);
    EXPECT_EQ(zipDirectoryOn(fs, "nope", "o.zip", 2)->message, "CreateFile nope: " + enoent);
    EXPECT_TRUE(fs.dropped);
  }
  for (bool windows : {false, true}) {
    const std::string s = windows ? "\\" : "/";
    FakeFs fs = sampleTree(windows);
    fs.vanished.insert("src" + s + "a.txt");
    EXPECT_EQ(zipDirectoryOn(fs, "./src/", "o.zip", 2)->message, "CreateFile src" + s + "a.txt: " + enoent);
    fs.vanished.clear();
    fs.unlistable.insert("src" + s + "A");
    EXPECT_EQ(zipDirectoryOn(fs, "src", "o.zip", 2)->message, "open src" + s + "A: " + eacces);
    fs.unlistable.clear();
    fs.unreadable.insert("src" + s + "A" + s + "z.txt");
    EXPECT_EQ(zipDirectoryOn(fs, "src", "o.zip", 2)->message, "open src" + s + "A" + s + "z.txt: " + eacces);
  }
}

TEST(ZipWalk, ExcludedNamesAreNeitherExaminedNorWalked) {
  // An excluded file that cannot be examined and an excluded folder that cannot be listed
  // fail nothing: neither is looked at. A pattern for folders only leaves a file of that
  // name in. Names compare as the system compares them.
  for (bool windows : {false, true}) {
    const std::string s = windows ? "\\" : "/";
    FakeFs fs = sampleTree(windows);
    fs.add("src" + s + "cache", 0100644, "a file, not a folder");
    fs.add("src" + s + "A" + s + "cache", 040755);
    fs.add("src" + s + "A" + s + "cache" + s + "x.bin", 0100644, "x");
    fs.vanished.insert("src" + s + "a.txt");
    fs.unlistable.insert("src" + s + "A" + s + "cache");
    Exclusions ex;
    ASSERT_FALSE(Exclusions::parse({"a.txt", "cache/", "B.TXT"}, ex));
    ASSERT_FALSE(zipDirectoryOn(fs, "src", "o.zip", 2, noProgress(), nullptr, std::nullopt, ex)) << windows;
    const std::vector<std::string> kept = windows ? std::vector<std::string>{"A/", "A/z.txt", "cache"}
                                                  : std::vector<std::string>{"A/", "A/z.txt", "b.txt", "cache"};
    EXPECT_EQ(centralNames(fs.committed), kept);
  }
}

TEST(ZipWalk, PatternsThatMatchNothingLeaveTheArchiveAsItWas) {
  FakeFs plain = sampleTree(false), patterned = sampleTree(false);
  ASSERT_FALSE(zipDirectoryOn(plain, "src", "o.zip", 2));
  Exclusions ex;
  ASSERT_FALSE(Exclusions::parse({"*.log", "nothing/", "A/zz"}, ex));
  ASSERT_FALSE(zipDirectoryOn(patterned, "src", "o.zip", 2, noProgress(), nullptr, std::nullopt, ex));
  EXPECT_EQ(plain.committed, patterned.committed);
}

TEST(ZipWalk, NamesOfALargeFolderExaminedAheadAreTakenAtTheirTurn) {
  // A folder of more names than the walk examines at once (from 3 threads on, readers
  // examine the later ones ahead of it), with a folder among them that the walk goes down
  // into and comes back from: the same entries in the same order at every thread count,
  // and a name gone since it was listed fails at its turn, the first in walk order.
  FakeFs fs(false);
  fs.add("src", 040755);
  std::vector<std::string> want;
  for (int i = 1000; i < 1300; ++i) {
    const std::string name = "big/" + std::to_string(i);
    if (i == 1100) {
      fs.add("src/" + name, 040755);
      fs.add("src/" + name + "/inner", 0100644, "inner");
      want.push_back(name + "/");
      want.push_back(name + "/inner");
    } else {
      fs.add("src/" + name, 0100644, std::to_string(i));
      want.push_back(name);
    }
  }
  fs.add("src/big", 040755);
  want.insert(want.begin(), "big/");
  for (const unsigned threads : {2u, 3u, 8u, 15u}) {
    fs.vanished.clear();
    ASSERT_FALSE(zipDirectoryOn(fs, "src", "o.zip", threads)) << threads;
    EXPECT_EQ(centralNames(fs.committed), want) << threads;
    fs.vanished = {"src/big/1070", "src/big/1250"};
    const auto err = zipDirectoryOn(fs, "src", "o.zip", threads);
    ASSERT_TRUE(err) << threads;
    EXPECT_EQ(err->message, "CreateFile src/big/1070: " + platform::systemMessage(ENOENT)) << threads;
  }
}

TEST(ZipWalk, DevicesPipesAndSocketsAreEntriesOfTheirTypeNeverOpened) {
  for (const unsigned threads : {2u, 8u}) {  // without and with readers ahead of the walk
    SCOPED_TRACE(threads);
    FakeFs fs = sampleTree(false);
    fs.add("src/dev", 040755);
    fs.add("src/dev/zero", 020666, "endless");
    fs.add("src/dev/disk", 060660, "a whole disk");
    fs.add("src/dev/pipe", 010640, "whatever a writer sends, when it does");
    fs.add("src/dev/sock", 0140755, "");
    fs.unreadable = {"src/dev/zero", "src/dev/disk", "src/dev/pipe", "src/dev/sock"};
    ASSERT_FALSE(zipDirectoryOn(fs, "src", "o.zip", threads));
    for (const char* path : {"src/dev/zero", "src/dev/disk", "src/dev/pipe", "src/dev/sock"}) {
      EXPECT_TRUE(std::find(fs.opened.begin(), fs.opened.end(), path) == fs.opened.end()) << path;
    }
    const std::string& zip = fs.committed;
    const size_t cd = get32(zip, zip.size() - 22 + 16);
    std::map<std::string, size_t> central;  // name: its central header's offset
    for (size_t at = cd; get32(zip, at) == 0x02014b50u; at += 46 + get16(zip, at + 28) + get16(zip, at + 30)) {
      central[zip.substr(at + 46, get16(zip, at + 28))] = at;
    }
    for (const auto& [name, attrs] : {std::pair{"dev/zero", 020666u << 16}, std::pair{"dev/disk", 060660u << 16},
                                      std::pair{"dev/pipe", 010640u << 16}, std::pair{"dev/sock", 0140755u << 16}}) {
      ASSERT_TRUE(central.count(name)) << name;
      const size_t at = central[name];
      EXPECT_EQ(get16(zip, at + 8), 0) << name;   // flags: no data descriptor
      EXPECT_EQ(get16(zip, at + 10), 0) << name;  // stored
      EXPECT_EQ(get32(zip, at + 20), 0u) << name;
      EXPECT_EQ(get32(zip, at + 24), 0u) << name;
      EXPECT_EQ(get32(zip, at + 38), attrs) << name;
    }
  }
}

// The central header of `name` in `zip`, or npos.
size_t centralHeaderOf(const std::string& zip, const std::string& name) {
  const size_t cd = get32(zip, zip.size() - 22 + 16);
  for (size_t at = cd; get32(zip, at) == 0x02014b50u; at += 46 + get16(zip, at + 28) + get16(zip, at + 30)) {
    if (zip.compare(at + 46, get16(zip, at + 28), name) == 0 && get16(zip, at + 28) == name.size()) return at;
  }
  return std::string::npos;
}

TEST(ZipWalk, WhatIsStoredIsWhatWasOpened) {
  // A name examined as a regular file and swapped before it is opened: its entry is what
  // the open found, time and mode included, at every thread count; nothing but a regular
  // file or a link is read.
  const std::string big = sampleText(700000);  // a large file: opened by the walk itself
  struct Case {
    const char* what;
    std::string before;
    FakeNode after;
    uint32_t attrs;       // of the entry
    std::string data;     // what it holds
    int64_t mtime;
  };
  const std::vector<Case> cases = {
      {"small file become a pipe", "small", FakeNode{010640, "whatever a writer sends", 0, 1700000000}, 010640u << 16, "", 1700000000},
      {"large file become a pipe", big, FakeNode{010640, "whatever a writer sends", 0, 1700000000}, 010640u << 16, "", 1700000000},
      {"small file become a device", "small", FakeNode{020666, "endless", 0, 1700000000}, 020666u << 16, "", 1700000000},
      {"small file rewritten", "small", FakeNode{0100600, "rewritten, longer than before", 0, 1000000000}, 0100600u << 16, "rewritten, longer than before", 1000000000},
      {"large file rewritten", big, FakeNode{0100444, "now small", 0, 1000000000}, (0100444u << 16) | 1, "now small", 1000000000},
      {"small file become a link", "small", FakeNode{0120777, "../elsewhere", 0, 1000000000}, 0120777u << 16, "../elsewhere", 1000000000},
  };
  for (const Case& c : cases) {
    for (const unsigned threads : {1u, 8u}) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(threads));
      FakeFs fs = sampleTree(false);
      fs.add("src/x", 0100644, c.before);
      FakeNode after = c.after;
      after.inode = 5000;
      fs.swapAtOpen["src/x"] = after;
      ASSERT_FALSE(zipDirectoryOn(fs, "src", "o.zip", threads));
      const std::string& zip = fs.committed;
      const size_t at = centralHeaderOf(zip, "x");
      ASSERT_NE(at, std::string::npos);
      EXPECT_EQ(get32(zip, at + 38), c.attrs);
      EXPECT_EQ(get32(zip, at + 24), c.data.size());
      EXPECT_EQ(get32(zip, at + 46 + 1 + 5), static_cast<uint32_t>(c.mtime));  // the extended timestamp's time
      if (!c.data.empty()) {
        const size_t local = get32(zip, at + 42);
        const size_t start = local + 30 + get16(zip, local + 26) + get16(zip, local + 28);
        const std::string raw = zip.substr(start, get32(zip, at + 20));
        EXPECT_EQ(inflateRaw(std::vector<uint8_t>(raw.begin(), raw.end()), c.data.size()), c.data);
      }
    }
  }
}

TEST(ZipWalk, AFolderSwappedBeforeItIsOpenedIsTakenAsWhatItNowIs) {
  // Examined as a folder (ahead of the walk, from 3 threads on), then another folder or a
  // link in its place: examined again, it is walked, or stored as the link.
  for (const unsigned threads : {1u, 8u}) {
    FakeFs fs = sampleTree(false);
    fs.add("src/d", 040755);
    fs.add("src/d/old.txt", 0100644, "old");
    fs.swapAtOpen["src/d"] = FakeNode{040700, "", 6000};
    ASSERT_FALSE(zipDirectoryOn(fs, "src", "o.zip", threads));
    const size_t at = centralHeaderOf(fs.committed, "d/");
    ASSERT_NE(at, std::string::npos) << threads;
    EXPECT_EQ(get32(fs.committed, at + 38), (040700u << 16) | 0x10) << threads;  // the new folder's mode

    FakeFs linked = sampleTree(false);
    linked.add("src/d", 040755);
    linked.swapAtOpen["src/d"] = FakeNode{0120777, "../elsewhere", 6001};
    ASSERT_FALSE(zipDirectoryOn(linked, "src", "o.zip", threads));
    const size_t link = centralHeaderOf(linked.committed, "d");
    ASSERT_NE(link, std::string::npos) << threads;
    EXPECT_EQ(get32(linked.committed, link + 38), 0120777u << 16) << threads;
    EXPECT_EQ(get32(linked.committed, link + 24), 12u) << threads;  // "../elsewhere"
  }
}

TEST(ZipWalk, AFileBecomeAFolderAfterItWasExaminedFailsNamingIt) {
  for (const unsigned threads : {1u, 8u}) {
    FakeFs fs = sampleTree(false);
    fs.add("src/x", 0100644, "small");
    fs.swapAtOpen["src/x"] = FakeNode{040755, "", 5000};
    const auto err = zipDirectoryOn(fs, "src", "o.zip", threads);
    ASSERT_TRUE(err) << threads;
    EXPECT_EQ(err->message, "open src/x: a directory took the file's place meanwhile");
    EXPECT_TRUE(fs.dropped);
  }
}

TEST(ZipWalk, AFileChangedWhileReadIsStoredAsReadAndNamedInAWarning) {
  for (const unsigned threads : {1u, 8u}) {
    FakeFs fs = sampleTree(false);
    fs.add("src/big", 0100644, sampleText(600000));
    fs.changingWhileRead = {"src/b.txt", "src/big"};
    NoProgressButWarnings warnings;
    ASSERT_FALSE(zipDirectoryOn(fs, "src", "o.zip", threads, warnings));
    std::vector<std::string> lines = warnings.lines();
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"warning: src/b.txt changed while it was read; it is stored as read",
                                               "warning: src/big changed while it was read; it is stored as read"}));
  }
}

TEST(ZipWalk, AnyDepthWithABoundedNumberOfDirectoriesOpen) {
  // 300 levels, a file at some of them: the walk comes back up through levels it let go
  // of, reopening each by name from a held one above it; at most the held ones and the
  // one being opened are open at once, and those the pipeline keeps for small files that
  // its threads have not yet opened.
  FakeFs fs(false);
  std::string path = "src";
  fs.add(path, 040755);
  std::vector<std::string> want;
  std::vector<std::string> after;  // the files beside the folders, from the bottom up
  for (int level = 1; level <= 300; ++level) {
    path += "/d";
    fs.add(path, 040755);
    want.push_back(path.substr(4) + "/");
    if (level % 7 == 0) {
      fs.add(path + "/z", 0100644, std::to_string(level));
      after.insert(after.begin(), path.substr(4) + "/z");
    }
  }
  want.insert(want.end(), after.begin(), after.end());
  for (const unsigned threads : {2u, 8u}) {
    FakeDir::maxOpen = 0;
    fs.directoryOpens = 0;
    ASSERT_FALSE(zipDirectoryOn(fs, "src", "o.zip", threads));
    EXPECT_EQ(centralNames(fs.committed), want);
    EXPECT_EQ(FakeDir::open, 0u);
    EXPECT_LE(FakeDir::maxOpen, 33u + EntryPipeline::kFoldersKept + shareDescriptors(SIZE_MAX).foldersAhead) << threads;
    EXPECT_GT(fs.directoryOpens, 300u);  // levels were reopened,
    EXPECT_LT(fs.directoryOpens, 600u) << fs.directoryOpens;  // each from a held level near it
  }

  // A level that is another directory when reopened: the walk ends there.
  fs.replacedWhenReopened = "src/d/d";
  const auto err = zipDirectoryOn(fs, "src", "o.zip", 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "open src/d/d: " + platform::systemMessage(ENOENT));
}

TEST(ZipWalk, DescriptorsSharedFromWhatTheLimitLeaves) {
  // Folders and files open at once stay within what the limit leaves, whatever the tree
  // (deep, or wide with a small and a large file in each folder) and the thread count.
  for (const size_t left : {size_t{9}, size_t{13}, size_t{40}}) {
    const DescriptorShares shares = shareDescriptors(left);
    EXPECT_LE(shares.heldLevels + shares.foldersKept + shares.smallFiles + shares.largeFiles + 3, std::max<size_t>(left, 9));
    FakeFs deep(false), wide(false);
    std::string path = "src";
    deep.add(path, 040755);
    for (int level = 1; level <= 120; ++level) {
      path += "/d";
      deep.add(path, 040755);
      deep.add(path + "/f", 0100644, "level " + std::to_string(level));
    }
    wide.add("src", 040755);
    const std::string large = sampleText(600000);
    for (int i = 0; i < 150; ++i) {
      const std::string folder = "src/d" + std::to_string(1000 + i);
      wide.add(folder, 040755);
      wide.add(folder + "/a", 0100644, "small " + std::to_string(i));
      if (i % 10 == 0) wide.add(folder + "/b", 0100644, large);
    }
    for (FakeFs* fs : {&deep, &wide}) {
      fs->left = left;
      std::string first;
      for (const unsigned threads : {1u, 3u, 15u}) {
        SCOPED_TRACE(std::to_string(left) + " left, " + std::to_string(threads) + " threads");
        FakeDir::maxOpen = 0;
        FakeReader::maxOpen = 0;
        ASSERT_FALSE(zipDirectoryOn(*fs, "src", "o.zip", threads));
        EXPECT_LE(FakeDir::maxOpen + FakeReader::maxOpen, std::max<size_t>(left, 9) - 3);
        if (first.empty()) first = fs->committed;
        EXPECT_EQ(fs->committed, first);  // the same bytes at every thread count
      }
    }
  }
}

TEST(ZipWalk, FoldersListedOutOfTurnAreHandedOverInWalkOrder) {
  // Folders are listed ahead of the walk, a later one before an earlier one: the listing of
  // src/a waits until src/c/deep (two levels down a later folder) has begun to be listed.
  // At every thread count the entries come in walk order with the same bytes, and the
  // failure reported is the first in walk order, whichever was met first.
  FakeFs fs(false);
  fs.add("src", 040755);
  for (const std::string folder : {"a", "a/sub", "b", "c", "c/deep", "c/deep/in", "c/other", "d"}) {
    fs.add("src/" + folder, 040755);
    fs.add("src/" + folder + "/f" + std::to_string(folder.size()), 0100644, "in " + folder);
  }
  fs.add("src/a/2", 0100644, sampleText(3000));
  fs.add("src/b/large", 0100644, sampleText(EntryPipeline::kPieceSize + 100));
  for (int i = 100; i < 250; ++i) fs.add("src/d/" + std::to_string(i), 0100644, std::to_string(i));  // runs of names
  fs.add("src/d/199x", 040755);
  fs.add("src/d/199x/z", 0100644, "z");
  // Names of letters and digits: the map's order is the walk's (depth first, names sorted).
  std::vector<std::string> want;
  for (const auto& [path, node] : fs.nodes) {
    if (path != "src") want.push_back(path.substr(4) + (node.mode == 040755 ? "/" : ""));
  }
  auto run = [&](unsigned threads) {
    fs.gate = std::make_shared<FakeFs::ListGate>();
    fs.gate->early = "src/a";
    fs.gate->later = "src/c/deep";
    fs.listed.clear();
    return zipDirectoryOn(fs, "src", "o.zip", threads);
  };
  std::string first;
  for (const unsigned threads : {1u, 2u, 3u, 8u, 32u}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ASSERT_FALSE(run(threads));
    EXPECT_FALSE(fs.gate->timedOut);  // src/c/deep was listed while src/a waited
    EXPECT_EQ(centralNames(fs.committed), want);
    if (first.empty()) first = fs.committed;
    EXPECT_TRUE(fs.committed == first);

    // A later folder that cannot be listed, met ahead of the walk, is reported at its turn:
    // after a read that fails in an earlier folder, a name gone from one, and the files and
    // folders between them, and only when they are all fine.
    fs.unlistable = {"src/c/deep", "src/d/199x"};
    fs.failReadAt["src/a/2"] = 1000;
    fs.vanished = {"src/b/large"};
    auto err = run(threads);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "read src/a/2: " + platform::systemMessage(EIO));
    fs.failReadAt.clear();
    err = run(threads);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "CreateFile src/b/large: " + platform::systemMessage(ENOENT));
    EXPECT_FALSE(fs.gate->timedOut);
    fs.vanished.clear();
    err = run(threads);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "open src/c/deep: " + platform::systemMessage(EACCES));
    EXPECT_TRUE(fs.dropped);
    fs.unlistable.clear();
  }
}

TEST(ZipWalk, AFileAsSourceFailsAndLeavesNoArchive) {
  FakeFs fs = sampleTree(false);
  const auto err = zipDirectoryOn(fs, "src/b.txt", "o.zip", 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "open src/b.txt: " + platform::systemMessage(ENOTDIR));
  EXPECT_TRUE(fs.dropped);
  EXPECT_EQ(fs.committed, "");
}

}  // namespace
}  // namespace dravo
