// The exchange against a server on a loopback address that this test plays, byte by
// byte: an answer that comes before the request has been sent whole, a reply cut inside
// its first line, and a header that comes slowly.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "net/http.h"

namespace dravo::net {
namespace {

using namespace std::chrono_literals;

// One connection taken on 127.0.0.1, handed to `play` on a thread of its own.
class Peer {
 public:
  explicit Peer(std::function<void(int)> play) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, play] {
      const int c = ::accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      play(c);
      ::close(c);
    });
  }
  ~Peer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/up"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads up to the blank line after the request's header; returns the body's bytes that came with it.
size_t readHeader(int c) {
  std::string got;
  char buf[65536];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  return got.size() - got.find("\r\n\r\n") - 4;
}

void readBytes(int c, size_t n) {
  char buf[65536];
  while (n > 0) {
    const ssize_t got = ::recv(c, buf, std::min(n, sizeof buf), 0);
    if (got <= 0) return;
    n -= static_cast<size_t>(got);
  }
}

void sendText(int c, const std::string& text) { ASSERT_EQ(::send(c, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }

// Closes with a reset: whatever the client sends next fails.
void reset(int c) {
  const linger l{1, 0};
  ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// A body of `size` bytes that, once `holdAfter` bytes are out, waits for `go` before it
// hands on more (so the client is not reading its socket when the server acts).
struct HeldBody final : BodySource {
  uint64_t total;
  uint64_t holdAfter;
  std::atomic<bool>* go;
  uint64_t pos = 0;
  HeldBody(uint64_t total, uint64_t holdAfter, std::atomic<bool>* go) : total(total), holdAfter(holdAfter), go(go) {}
  uint64_t size() const override { return total; }
  Status rewind() override {
    pos = 0;
    return std::nullopt;
  }
  Status read(char* buf, size_t n, size_t& got) override {
    if (go && pos >= holdAfter) {
      for (int i = 0; i < 500 && !go->load(); ++i) std::this_thread::sleep_for(10ms);
      std::this_thread::sleep_for(100ms);  // the reset reaches the client's side
    }
    got = static_cast<size_t>(std::min<uint64_t>(n, total - pos));
    std::memset(buf, 'x', got);
    pos += got;
    return std::nullopt;
  }
};

Status post(const std::string& url, BodySource& body, Reply& reply, std::string& shown, double stallSeconds = 30) {
  static const ProxyEnv direct;
  Request request;
  EXPECT_FALSE(parseAbsoluteUrl(url, request.url));
  request.body = &body;
  ExchangeOptions o;
  o.proxyEnv = &direct;
  o.stallSeconds = stallSeconds;
  o.freshConnection = true;
  o.onBody = [&](std::string_view b) {
    shown.append(b);
    return true;
  };
  return exchange(request, reply, o);
}

TEST(Exchange, AnAnswerGivenBeforeTheBodyWasReadIsTheReply) {
  // A refused login: the server answers once it has the header, resets the connection
  // without reading the body, and the client is still sending.
  for (const std::string status : {"401 Unauthorized", "413 Payload Too Large"}) {
    std::atomic<bool> answered{false};
    Peer peer([&](int c) {
      readHeader(c);
      sendText(c, "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 4\r\n\r\nnope");
      std::this_thread::sleep_for(50ms);
      reset(c);
      ::close(::dup(c));
      answered = true;
    });
    HeldBody body(64 << 20, 2 << 20, &answered);
    Reply reply;
    std::string shown;
    const Status err = post(peer.url(), body, reply, shown);
    ASSERT_FALSE(err) << err->message;
    EXPECT_EQ(reply.statusText, status);
    EXPECT_EQ(shown, "nope");
  }
}

TEST(Exchange, AReplyCutInsideItsFirstLineIsNotALossBeforeTheReply) {
  const struct {
    std::string sent;  // of the reply, before the reset
    Failure want;
  } cases[] = {
      {"", Failure::lost},
      {"H", Failure::other},
      {"HTTP/1.1 200 OK\r", Failure::other},
  };
  for (const auto& c : cases) {
    Peer peer([&](int s) {
      readBytes(s, 4096 - readHeader(s));
      if (!c.sent.empty()) sendText(s, c.sent);
      std::this_thread::sleep_for(100ms);
      reset(s);
    });
    HeldBody body(4096, 0, nullptr);
    Reply reply;
    std::string shown;
    const Status err = post(peer.url(), body, reply, shown);
    ASSERT_TRUE(err) << c.sent;
    EXPECT_EQ(reply.failure, c.want) << c.sent << ": " << err->message;
  }
}

TEST(Exchange, AHeaderThatComesSlowlyIsNoStall) {
  // Three bytes every 0.2 s: no line is whole within the 1 s limit, but bytes keep coming.
  Peer peer([](int s) {
    readBytes(s, 16 - readHeader(s));
    const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
    for (size_t i = 0; i < reply.size(); i += 3) {
      sendText(s, reply.substr(i, 3));
      std::this_thread::sleep_for(200ms);
    }
  });
  HeldBody body(16, 0, nullptr);
  Reply reply;
  std::string shown;
  const Status err = post(peer.url(), body, reply, shown, 1);
  ASSERT_FALSE(err) << err->message;
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(shown, "ok");
}

TEST(Exchange, AHeaderLineTooLongIsSaidSo) {
  Peer peer([](int s) {
    readBytes(s, 16 - readHeader(s));
    sendText(s, "HTTP/1.1 200 OK\r\nX-Long: " + std::string(110 * 1024, 'a') + "\r\nContent-Length: 2\r\n\r\nok");
    std::this_thread::sleep_for(100ms);
  });
  HeldBody body(16, 0, nullptr);
  Reply reply;
  std::string shown;
  const Status err = post(peer.url(), body, reply, shown);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "Post \"" + peer.url() + "\": a line of the reply's header is longer than the 100 KB allowed");
  EXPECT_EQ(reply.failure, Failure::other);
}

}  // namespace
}  // namespace dravo::net
