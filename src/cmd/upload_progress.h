#pragma once
// A request body that reports its bytes to the progress line while it is read for
// sending, and shows that line for as long as it lives (on a terminal only).
#include <memory>
#include <string>

#include "console/progress.h"
#include "net/http.h"

namespace dravo::cmd {

class ProgressBody final : public net::BodySource {
 public:
  // label: what is being uploaded, the version or "latest".
  ProgressBody(net::BodySource& body, const std::string& label)
      : body_(body), shown_(console::showUploadProgress(label)) {
    console::progressTotal(body_.size());
  }
  uint64_t size() const override { return body_.size(); }
  Status rewind() override {
    console::progressRestart();
    return body_.rewind();
  }
  Status read(char* buf, size_t n, size_t& got) override {
    Status err = body_.read(buf, n, got);
    console::progressBytes(got);
    return err;
  }

 private:
  net::BodySource& body_;
  std::unique_ptr<console::ProgressDisplay> shown_;
};

}  // namespace dravo::cmd
