#pragma once
// A request body that reports its bytes to a progress report while it is read for
// sending.
#include "net/http.h"
#include "util/progress.h"

namespace dravo::cmd {

class ProgressBody final : public net::BodySource {
 public:
  ProgressBody(net::BodySource& body, ProgressReport& progress) : body_(body), progress_(progress) {
    progress_.total(body_.size());
  }
  uint64_t size() const override { return body_.size(); }
  Status rewind() override {
    progress_.restart();
    return body_.rewind();
  }
  Status read(char* buf, size_t n, size_t& got) override {
    Status err = body_.read(buf, n, got);
    progress_.bytes(got);
    return err;
  }

 private:
  net::BodySource& body_;
  ProgressReport& progress_;
};

}  // namespace dravo::cmd
