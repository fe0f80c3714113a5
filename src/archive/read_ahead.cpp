#include "archive/read_ahead.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace dravo::archive {

struct ReadAhead::Ask {
  enum class State { Waiting, Begun, Done, Withdrawn };
  platform::Directory* dir;
  std::string name;
  State state = State::Waiting;  // guarded by mu_
  LookAhead found;               // written by whoever began it, read once Done
};

unsigned ReadAhead::readersFor(unsigned threads) {
  if (threads <= 2) return 0;
  return std::clamp(threads / 3, 1u, 4u);
}

ReadAhead::ReadAhead(unsigned readers, const platform::ArchiveOutput& out) : out_(out) {
  try {
    for (unsigned i = 0; i < readers; ++i) readers_.emplace_back([this] { serve(); });
  } catch (const std::system_error&) {
    // Fewer readers, or none: the walk does the rest itself.
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  askCv_.notify_all();
  for (std::thread& t : readers_) t.join();
}

void ReadAhead::recycle(LookAhead& found) {
  if (!found.head) return;
  std::lock_guard lock(mu_);
  spare_.push_back(std::move(found.head));
}

std::unique_ptr<uint8_t[]> ReadAhead::spareRoom() {
  if (spare_.empty()) return nullptr;
  auto room = std::move(spare_.back());
  spare_.pop_back();
  return room;
}

void ReadAhead::lookAt(Ask& ask, std::unique_ptr<uint8_t[]> spare) {
  LookAhead& found = ask.found;
  if ((found.examineCode = ask.dir->examine(ask.name, found.info)) != 0) return;
  const platform::FileInfo& info = found.info;
  if (!readsData(info) || out_.isOwnFile(info.id)) return;
  found.opened = true;
  if ((found.openCode = ask.dir->openData(ask.name, info, found.reader)) != 0) return;
  found.head = spare ? std::move(spare) : std::make_unique_for_overwrite<uint8_t[]>(kHeadSize);
  // Room for one byte more than examined: a file that has grown fills it, and a short read
  // that stops at the examined size is its end, without one more read to say so. A file
  // that shrank reads on to the end its reads report.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(info.size + 1, kHeadSize));
  while (found.headSize < room) {
    size_t got = 0;
    const size_t asked = room - found.headSize;
    if ((found.readCode = found.reader->read(found.head.get() + found.headSize, asked, got)) != 0) return;
    found.headSize += got;
    if (got == 0 || (got < asked && found.headSize == info.size)) {
      found.ended = true;
      found.reader.reset();
      return;
    }
  }
}

void ReadAhead::serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    askCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::shared_ptr<Ask> ask = std::move(queue_.front());
    queue_.pop_front();
    if (ask->state != Ask::State::Waiting) continue;  // taken by the walk, or withdrawn
    ask->state = Ask::State::Begun;
    auto spare = spareRoom();
    const bool more = !queue_.empty();
    lock.unlock();
    if (more) askCv_.notify_one();  // one more reader, one at a time, while there is work
    lookAt(*ask, std::move(spare));
    lock.lock();
    ask->state = Ask::State::Done;
    doneCv_.notify_all();
  }
}

std::shared_ptr<ReadAhead::Ask> ReadAhead::ask(platform::Directory& dir, const std::string& name) {
  if (readers_.empty()) return nullptr;
  std::lock_guard lock(mu_);
  if (inUse_ == kSlots) return nullptr;  // before anything is made for it
  ++inUse_;
  auto ask = std::make_shared<Ask>();
  ask->dir = &dir;
  ask->name = name;
  queue_.push_back(ask);
  return ask;
}

void ReadAhead::wake() { askCv_.notify_one(); }

LookAhead ReadAhead::take(Ask& ask) {
  std::unique_lock lock(mu_);
  --inUse_;
  if (ask.state == Ask::State::Waiting) {
    ask.state = Ask::State::Begun;  // a reader that comes to it passes it by
    auto spare = spareRoom();
    lock.unlock();
    lookAt(ask, std::move(spare));
    return std::move(ask.found);
  }
  doneCv_.wait(lock, [&] { return ask.state == Ask::State::Done; });
  return std::move(ask.found);
}

void ReadAhead::settle(std::deque<std::shared_ptr<Ask>>& asks) {
  std::unique_lock lock(mu_);
  while (!asks.empty() && asks.back()->state == Ask::State::Waiting) {
    asks.back()->state = Ask::State::Withdrawn;
    asks.pop_back();
    --inUse_;
  }
  doneCv_.wait(lock, [&] {
    return std::none_of(asks.begin(), asks.end(), [](const auto& a) { return a->state == Ask::State::Begun; });
  });
}

}  // namespace dravo::archive
