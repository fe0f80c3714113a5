// The pure policies of the exchange: URLs, proxy choice, NO_PROXY, redirects, Base64,
// gzip and the server settings.
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>

#include "net/base64.h"
#include "net/gzip.h"
#include "net/ip.h"
#include "net/proxy.h"
#include "net/redact.h"
#include "net/redirect.h"
#include "net/reply_body.h"
#include "net/reply_header.h"
#include "net/server_settings.h"
#include "net/transfer_watch.h"
#include "net/url.h"

using namespace dravo;
using namespace dravo::net;

namespace {

Url mustParse(const std::string& text) {
  Url u;
  auto err = parseAbsoluteUrl(text, u);
  EXPECT_FALSE(err) << text << ": " << err->message;
  return u;
}

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string gzipOf(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

GzipDecoder::Sink into(std::string& out) {
  return [&out](std::string_view piece) { out.append(piece); };
}

}  // namespace

TEST(Url, WireFormEncodesWhatWouldBreakTheRequestLineAndDropsTheFragment) {
  struct Case {
    std::string text, wire;
  } cases[] = {
      {"http://repo:8081/service/rest/v1/components?repository=raw", "http://repo:8081/service/rest/v1/components?repository=raw"},
      {"http://repo:8081/c?repository=a&b=c", "http://repo:8081/c?repository=a&b=c"},
      // A space and bytes outside ASCII are percent-encoded on the wire, nothing else.
      {"http://repo:8081/c?repository=a b", "http://repo:8081/c?repository=a%20b"},
      {"http://repo:8081/c?repository=\xe4\xbb\x93\xe5\xba\x93", "http://repo:8081/c?repository=%E4%BB%93%E5%BA%93"},
      {"http://repo:8081/a b/c?q=~!*'();:@&=+$,/?%41", "http://repo:8081/a b/c?q=~!*'();:@&=+$,/?%41"},
      {"http://repo:8081/c?repository=a%zz", "http://repo:8081/c?repository=a%zz"},
      {"http://repo:8081/c?repository=a#frag", "http://repo:8081/c?repository=a"},
      {"http://[::1]:8081/c", "http://[::1]:8081/c"},
      {"HTTP://Repo/", "http://Repo/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mustParse(c.text).wireForm(), c.wire) << c.text;
  }
}

TEST(Url, RedactedHidesOnlyThePassword) {
  EXPECT_EQ(mustParse("http://bob:pw@h:1/p?q#f").redacted(), "http://bob:xxxxx@h:1/p?q#f");
  EXPECT_EQ(mustParse("http://bob@h/p").redacted(), "http://bob@h/p");
  EXPECT_EQ(mustParse("http://h/a@b?c=d:e@f").redacted(), "http://h/a@b?c=d:e@f");
}

TEST(Redact, PasswordsOfAddressesThatDoNotParseAreHiddenToo) {
  struct Case {
    std::string address, shown;
  } cases[] = {
      {"http://puser:p@ss-SECRET1@proxy.example:3128", "http://puser:xxxxx@proxy.example:3128"},
      {"http://puser:pa ss-SECRET2@proxy.example:3128", "http://puser:xxxxx@proxy.example:3128"},
      {"http://puser:pa/ss-SECRET3@proxy.example:3128", "http://puser:xxxxx@proxy.example:3128"},
      {"http://puser:SECRET4#rest@proxy.example:3128", "http://puser:xxxxx@proxy.example:3128"},
      {"http://puser:SECRET5?x@proxy.example:3128", "http://puser:xxxxx@proxy.example:3128"},
      {"bob:HOSTSECRET@127.0.0.8", "bob:xxxxx@127.0.0.8"},
      {"socks5://me:pw@h:1", "socks5://me:xxxxx@h:1"},
      {"http://me@h:1", "http://me@h:1"},
      {"proxy.example:3128", "proxy.example:3128"},
      {"http://h:1", "http://h:1"},
      // Whether "1/a" is a port and a path or a password cannot be told: it is hidden.
      {"http://h:1/a@b", "http://h:xxxxx@b"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactAddress(c.address), c.shown) << c.address;
}

TEST(Url, RefusesWhatCannotBeSent) {
  struct Case {
    std::string text, reason;
  } cases[] = {
      {"http://repo:8081/c?repository=a\x01", "invalid control character in URL"},
      {"http://repo:8081/c?repository=a\x7f", "invalid control character in URL"},
      {"http://repo:8081/c?repository=a#%zz", "invalid URL escape \"%zz\""},
      {"http://repo:8081/c?repository=a#b%4", "invalid URL escape \"%4\""},
      {"http://repo:80x1/c", "invalid port \":80x1\" after host"},
      {"http://[::1/c", "missing ']' in host"},
      {"repo:8081", "missing host"},
      {"//repo/c", "missing protocol scheme"},
  };
  for (const auto& c : cases) {
    Url u;
    auto err = parseAbsoluteUrl(c.text, u);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err->message, c.reason) << c.text;
  }
}

TEST(Url, ResolvesLocationAgainstTheCurrentUrl) {
  const Url base = mustParse("http://repo.example:8081/service/rest/v1/components?repository=raw");
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"/other", "http://repo.example:8081/other"},
      {"other?x=1", "http://repo.example:8081/service/rest/v1/other?x=1"},
      {"../up", "http://repo.example:8081/service/rest/up"},
      {"?repository=b", "http://repo.example:8081/service/rest/v1/components?repository=b"},
      {"//other.example:9000/x", "http://other.example:9000/x"},
      {"https://secure.example/a/./b/../c", "https://secure.example/a/c"},
      {"", "http://repo.example:8081/service/rest/v1/components?repository=raw"},
      {"#f", "http://repo.example:8081/service/rest/v1/components?repository=raw#f"},
  };
  for (const auto& c : cases) {
    Url ref;
    ASSERT_FALSE(parseUrlReference(c.ref, ref)) << c.ref;
    EXPECT_EQ(resolveReference(base, ref).toString(), c.want) << c.ref;
  }
}

TEST(Ip, ParsesAddressesAndRanges) {
  IpAddress ip;
  EXPECT_TRUE(parseIp("127.0.0.9", ip));
  EXPECT_TRUE(ip.isLoopback());
  EXPECT_TRUE(parseIp("::1", ip));
  EXPECT_TRUE(ip.isLoopback());
  EXPECT_TRUE(parseIp("[::ffff:127.1.2.3]", ip));
  EXPECT_TRUE(ip.isLoopback());
  EXPECT_TRUE(parseIp("fe80::1:2", ip));
  EXPECT_FALSE(ip.isLoopback());
  for (const char* bad : {"1.2.3", "1.2.3.256", "01.2.3.4", "1.2.3.4.5", "::1::2", "1:2:3:4:5:6:7:8:9", "repo", ""}) {
    EXPECT_FALSE(parseIp(bad, ip)) << bad;
  }
  IpAddress net;
  int bits = 0;
  ASSERT_TRUE(parseCidr("10.1.0.0/16", net, bits));
  ASSERT_TRUE(parseIp("10.1.200.3", ip));
  EXPECT_TRUE(cidrContains(net, bits, ip));
  ASSERT_TRUE(parseIp("10.2.0.1", ip));
  EXPECT_FALSE(cidrContains(net, bits, ip));
  ASSERT_TRUE(parseCidr("fd00::/8", net, bits));
  ASSERT_TRUE(parseIp("fd12::5", ip));
  EXPECT_TRUE(cidrContains(net, bits, ip));
  EXPECT_FALSE(parseCidr("10.0.0.0/33", net, bits));
}

TEST(NoProxy, MatchesNamesAddressesRangesAndPorts) {
  struct Case {
    std::string list, host, port;
    bool match;
  } cases[] = {
      {"repo.example", "repo.example", "8081", true},
      {"repo.example", "a.repo.example", "8081", true},
      {"repo.example", "xrepo.example", "8081", false},
      {".repo.example", "repo.example", "8081", false},
      {".repo.example", "a.repo.example", "8081", true},
      {"*.repo.example", "a.repo.example", "8081", true},
      {"REPO.example", "repo.EXAMPLE", "8081", true},
      {"other.example, repo.example", "repo.example", "8081", true},
      {"repo.example:8081", "repo.example", "8081", true},
      {"repo.example:9000", "repo.example", "8081", false},
      {"10.0.0.5", "10.0.0.5", "8081", true},
      {"10.0.0.5", "10.0.0.6", "8081", false},
      {"10.0.0.0/8", "10.9.8.7", "8081", true},
      {"10.0.0.0/8", "11.0.0.1", "8081", false},
      {"10.0.0.0/8", "repo.example", "8081", false},
      {"[fd00::1]:8081", "fd00::1", "8081", true},
      {"fd00::/16", "fd00::7", "80", true},
      {"*", "anything.example", "80", true},
      {"", "repo.example", "8081", false},
      {" , ", "repo.example", "8081", false},
      // A trailing dot (the name made absolute) is not part of the name, on either side.
      {"repo.example.", "repo.example", "8081", true},
      {"repo.example", "repo.example.", "8081", true},
      {"repo.example.", "a.repo.example.", "8081", true},
      {".repo.example.", "a.repo.example", "8081", true},
      {"repo.example.:8081", "repo.example", "8081", true},
      {"repo.example.", "xrepo.example", "8081", false},
      {".", "repo.example", "8081", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.match) << "'" << c.list << "' vs " << c.host << ":" << c.port;
  }
}

TEST(Proxy, UpperCaseVariableWinsUnlessEmpty) {
  auto env = proxyEnvFrom(envOf({{"HTTP_PROXY", "upper:1"}, {"http_proxy", "lower:2"}, {"https_proxy", "s:3"},
                                 {"NO_PROXY", ""}, {"no_proxy", "skip.example"}}));
  EXPECT_EQ(env.httpProxy, "upper:1");
  EXPECT_EQ(env.httpsProxy, "s:3");
  EXPECT_EQ(env.noProxy, "skip.example");
  EXPECT_FALSE(env.cgi);
  env = proxyEnvFrom(envOf({{"HTTP_PROXY", ""}, {"http_proxy", "lower:2"}, {"REQUEST_METHOD", "GET"}}));
  EXPECT_EQ(env.httpProxy, "lower:2");
  EXPECT_TRUE(env.cgi);
  EXPECT_FALSE(proxyEnvFrom(envOf({{"REQUEST_METHOD", ""}})).cgi);
}

TEST(Proxy, ChoosesByTargetScheme) {
  ProxyEnv env;
  env.httpProxy = "proxy.example:3128";
  env.httpsProxy = "socks5h://user:pw@socks.example";
  env.noProxy = "direct.example";
  struct Case {
    std::string target, proxy;
  } cases[] = {
      {"http://repo.example:8081/c", "http://proxy.example:3128"},
      {"https://repo.example/c", "socks5h://socks.example:1080"},
      {"http://direct.example:8081/c", ""},
      {"http://a.direct.example:8081/c", ""},
      {"http://127.0.0.9:8081/c", ""},
      {"http://localhost:8081/c", ""},
      {"http://[::1]:8081/c", ""},
  };
  for (const auto& c : cases) {
    Proxy proxy{"unchanged"};
    ASSERT_FALSE(chooseProxy(env, mustParse(c.target), proxy)) << c.target;
    EXPECT_EQ(proxy.url, c.proxy) << c.target;
  }
  ProxyEnv none;
  Proxy proxy{"unchanged"};
  ASSERT_FALSE(chooseProxy(none, mustParse("http://repo.example:8081/"), proxy));
  EXPECT_EQ(proxy, Proxy{});
}

TEST(Proxy, AddressFormsDefaultPortsAndTheAccountGivenApart) {
  struct Case {
    std::string value;
    Proxy proxy;
  } cases[] = {
      {"proxy.example", {"http://proxy.example:80"}},
      {"http://proxy.example:3128/", {"http://proxy.example:3128"}},
      {"https://proxy.example", {"https://proxy.example:443"}},
      {"socks5://127.0.0.1:1080", {"socks5://127.0.0.1:1080"}},
      {"SOCKS5H://s.example", {"socks5h://s.example:1080"}},
      {"http://u:p%40ss@proxy.example:8", {"http://proxy.example:8", true, "u", "p@ss"}},
      {"socks5://me@s.example", {"socks5://s.example:1080", true, "me", ""}},
      {"u%3A1:%zz@proxy.example:8", {"http://proxy.example:8", true, "u:1", "%zz"}},
      // The user info ends at the last '@' of the authority, as URL parsers find it.
      {"http://puser:p@ss-SECRET1@proxy.example:3128",
       {"http://proxy.example:3128", true, "puser", "p@ss-SECRET1"}},
      {"http://puser:pa ss-SECRET2@proxy.example:3128",
       {"http://proxy.example:3128", true, "puser", "pa ss-SECRET2"}},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    env.httpProxy = c.value;
    Proxy proxy;
    auto err = chooseProxy(env, mustParse("http://repo.example:8081/"), proxy);
    ASSERT_FALSE(err) << c.value << ": " << err->message;
    EXPECT_EQ(proxy, c.proxy) << c.value;
  }
}

const std::string kInPassword =
    "its password holds a character that must be percent-encoded there (\"/\", \"?\", \"#\" or a control character)";

TEST(Proxy, InvalidAddressHidesThePassword) {
  struct Case {
    std::string value, message;
  } cases[] = {
      {"ftp://u:secret@proxy.example:21", "invalid proxy address \"ftp://u:xxxxx@proxy.example:21\": unsupported proxy scheme \"ftp\""},
      {"http://u:secret@proxy.example:99999", "invalid proxy address \"http://u:xxxxx@proxy.example:99999\": invalid port \"99999\""},
      {"http://u:secret@proxy.example:3x", "invalid proxy address \"http://u:xxxxx@proxy.example:3x\": invalid port \":3x\" after host"},
      {"http://[::1", "invalid proxy address \"http://[::1\": missing ']' in host"},
      {"http://", "invalid proxy address \"http://\": missing host"},
      // A password that ends the authority early: neither the address nor the reason
      // shows any part of it.
      {"http://puser:pa/ss-secret3@proxy.example:3128", "invalid proxy address \"http://puser:xxxxx@proxy.example:3128\": " + kInPassword},
      {"http://puser:secret4#rest@proxy.example:3128", "invalid proxy address \"http://puser:xxxxx@proxy.example:3128\": " + kInPassword},
      {"http://puser:secret5?x@proxy.example:3128", "invalid proxy address \"http://puser:xxxxx@proxy.example:3128\": " + kInPassword},
      {"http://puser:sec\x01ret@proxy.example:3128", "invalid proxy address \"http://puser:xxxxx@proxy.example:3128\": " + kInPassword},
      {"puser:pa/secret@proxy.example:3x", "invalid proxy address \"puser:xxxxx@proxy.example:3x\": invalid port \":3x\" after host"},
  };
  for (const auto& c : cases) {
    ProxyEnv env;
    env.httpProxy = c.value;
    Proxy proxy;
    auto err = chooseProxy(env, mustParse("http://repo.example:8081/"), proxy);
    ASSERT_TRUE(err) << c.value;
    EXPECT_EQ(err->message, c.message);
    EXPECT_EQ(err->message.find("secret"), std::string::npos);
    EXPECT_EQ(err->message.find(":pa"), std::string::npos);
  }
}

TEST(Proxy, CgiEnvironmentRefusesHttpProxyOnly) {
  ProxyEnv env;
  env.httpProxy = "http://u:secret@proxy.example:3128";
  env.httpsProxy = "proxy.example:3129";
  env.cgi = true;
  Proxy proxy;
  auto err = chooseProxy(env, mustParse("http://repo.example:8081/"), proxy);
  ASSERT_TRUE(err);
  EXPECT_NE(err->message.find("REQUEST_METHOD"), std::string::npos);
  EXPECT_EQ(err->message.find("secret"), std::string::npos);
  EXPECT_EQ(proxy, Proxy{});
  // Loopback targets never use the proxy, so nothing is refused.
  EXPECT_FALSE(chooseProxy(env, mustParse("http://127.0.0.1:8081/"), proxy));
  EXPECT_FALSE(chooseProxy(env, mustParse("https://repo.example/"), proxy));
  EXPECT_EQ(proxy.url, "http://proxy.example:3129");
  // The refusal names the variable that was set.
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    const ProxyEnv cgi = proxyEnvFrom([&](const std::string& n) -> std::optional<std::string> {
      if (n == name) return "proxy.example:3128";
      if (n == "REQUEST_METHOD") return "GET";
      return std::nullopt;
    });
    err = chooseProxy(cgi, mustParse("http://repo.example:8081/"), proxy);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err->message, std::string("refusing to use ") + name +
                                " \"proxy.example:3128\" in a CGI environment (REQUEST_METHOD is set)");
  }
}

TEST(Redirect, MethodAndBodyByStatus) {
  struct Case {
    int status;
    bool location;
    std::string method;
    bool hadBody;
    bool follow;
    std::string next;
    bool keepBody;
    bool dropsBody = false;
  } cases[] = {
      // A body would be left behind: the exchange fails instead.
      {301, true, "POST", true, true, "GET", false, true},
      {302, true, "POST", true, true, "GET", false, true},
      {303, true, "POST", true, true, "GET", false, true},
      {307, true, "POST", true, true, "POST", true},
      {308, true, "POST", true, true, "POST", true},
      {301, true, "GET", false, true, "GET", false},  // nothing to leave behind
      {303, true, "HEAD", false, true, "HEAD", false},
      {307, true, "GET", false, true, "GET", false},
      {303, false, "POST", true, false, "", false},   // no Location: the final reply
      {300, true, "POST", true, false, "", false},
      {304, true, "POST", true, false, "", false},
      {200, true, "POST", true, false, "", false},
  };
  for (const auto& c : cases) {
    auto step = redirectStep(c.status, c.location, c.method, c.hadBody);
    EXPECT_EQ(step.follow, c.follow) << c.status;
    EXPECT_EQ(step.dropsBody, c.dropsBody) << c.status << " " << c.method;
    if (!c.follow) continue;
    EXPECT_EQ(step.method, c.next) << c.status;
    EXPECT_EQ(step.keepBody, c.keepBody) << c.status;
  }
}

TEST(Redirect, RefusalsInTheirOrder) {
  const RedirectStep keep = redirectStep(307, true, "POST", true);
  const RedirectStep drop = redirectStep(303, true, "POST", true);
  const struct {
    const char* from;
    const char* next;
    RedirectStep step;
    int sent;
    const char* cause;  // empty: followed
    bool namesNext;
  } cases[] = {
      {"https://a/x", "http://a/y", keep, 1, "refused a redirect from https to plain http", true},
      {"https://a/x", "http://a/y", drop, 10, "refused a redirect from https to plain http", true},
      {"http://a/x", "http://a/y", drop, 10,
       "the server answered 303 See Other with Location \"http://a/y\", which would be fetched without the file; "
       "nothing was stored (if the server has moved, point DRAVO_SERVER_HOST there)",
       false},
      {"http://a/x", "http://a/y", keep, 10, "stopped after 10 redirects", true},
      {"http://a/x", "ftp://a/y", keep, 9, "unsupported protocol scheme \"ftp\"", true},
      {"http://a/x", "https://a/y", keep, 9, "", true},
      {"https://a/x", "https://b/y", keep, 1, "", true},
  };
  for (const auto& c : cases) {
    const auto refused = refuseRedirect(mustParse(c.from), mustParse(c.next), c.step, c.sent,
                                        c.step.dropsBody ? "303 See Other" : "307 Temporary Redirect");
    if (!*c.cause) {
      EXPECT_FALSE(refused) << c.next;
      continue;
    }
    ASSERT_TRUE(refused) << c.next;
    EXPECT_EQ(refused->cause, c.cause);
    EXPECT_EQ(refused->namesNext, c.namesNext) << c.cause;
  }
}

TEST(Redirect, CredentialsStayWithTheSchemePortAndHostOrItsSubdomains) {
  const struct {
    const char* first;
    const char* next;
    bool keep;
  } cases[] = {
      {"http://repo.example:8081/", "http://repo.example:8081/other", true},
      {"http://repo.example:8081/", "http://REPO.Example:8081/", true},
      {"http://repo.example:8081/", "http://cdn.repo.example:8081/", true},
      {"http://repo.example/", "http://repo.example:80/", true},  // the scheme's own port, written out
      {"https://repo.example:443/", "https://repo.example/", true},
      {"http://repo.example:8081/", "http://evilrepo.example:8081/", false},
      {"http://repo.example:8081/", "http://other.example:8081/", false},
      {"http://cdn.repo.example:8081/", "http://repo.example:8081/", false},
      {"http://127.0.0.5:8081/", "http://127.0.0.5:8081/", true},
      {"http://0.0.5:8081/", "http://127.0.0.5:8081/", false},
      // Another port or another scheme on the same host is another service.
      {"http://repo.example:8081/", "http://repo.example:9090/", false},
      {"http://repo.example:8081/", "http://repo.example/", false},
      {"http://repo.example:8081/", "https://repo.example:8443/", false},
      {"http://repo.example:8081/", "https://repo.example:8081/", false},
      {"http://127.0.0.5:8081/", "http://127.0.0.5:8082/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keepsCredentials(mustParse(c.first), mustParse(c.next)), c.keep) << c.next;

  const std::vector<Header> first = {{"Authorization", "Basic x"}, {"Content-Type", "multipart/form-data"},
                                     {"Cookie", "a=b"}, {"cookie2", "c"}, {"WWW-Authenticate", "w"}};
  EXPECT_EQ(hopHeaders(first, false), first);
  EXPECT_EQ(hopHeaders(first, true), (std::vector<Header>{{"Content-Type", "multipart/form-data"}}));
}

TEST(Redirect, RefererIsThePreviousUrlButNotFromHttpsToHttp) {
  EXPECT_EQ(refererFor(mustParse("http://u:p@repo.example:8081/a?x=1#f"), mustParse("http://other.example/")),
            "http://repo.example:8081/a?x=1");
  EXPECT_EQ(refererFor(mustParse("http://repo.example/a"), mustParse("https://repo.example/b")), "http://repo.example/a");
  EXPECT_EQ(refererFor(mustParse("https://repo.example/a"), mustParse("http://repo.example/b")), "");
}

TEST(Base64, EncodesAndBuildsBasicAuthorization) {
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("f"), "Zg==");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64("foo"), "Zm9v");
  EXPECT_EQ(base64("foob"), "Zm9vYg==");
  EXPECT_EQ(base64(std::string("\xff\xfe\x00", 3)), "//4A");
  EXPECT_EQ(basicAuthorization("admin", "admin123"), "Basic YWRtaW46YWRtaW4xMjM=");
  EXPECT_EQ(basicAuthorization("用户", "p:w"), "Basic 55So5oi3OnA6dw==");
}

TEST(Gzip, DecodesInAnyPiecesAndAcrossMembers) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  const std::string packed = gzipOf(text) + gzipOf("tail");
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, packed.size()}) {
    GzipDecoder d;
    std::string out;
    for (size_t i = 0; i < packed.size(); i += piece) {
      ASSERT_FALSE(d.feed(std::string_view(packed).substr(i, piece), into(out))) << piece;
    }
    EXPECT_FALSE(d.finish());
    EXPECT_EQ(out, text + "tail") << piece;
  }
}

TEST(Gzip, HandsOnWhatInflatesInBoundedPieces) {
  // 64 MiB of zeros packs into some 64 KiB: fed at once, it still comes out in pieces
  // of at most 64 KiB and is never held whole.
  const std::string packed = gzipOf(std::string(64 << 20, '\0'));
  ASSERT_LT(packed.size(), 100u << 10);
  GzipDecoder d;
  size_t total = 0, largest = 0;
  bool zeros = true;
  ASSERT_FALSE(d.feed(packed, [&](std::string_view piece) {
    total += piece.size();
    largest = std::max(largest, piece.size());
    zeros = zeros && piece.find_first_not_of('\0') == std::string_view::npos;
  }));
  EXPECT_FALSE(d.finish());
  EXPECT_EQ(total, size_t{64} << 20);
  EXPECT_LE(largest, size_t{64} << 10);
  EXPECT_TRUE(zeros);
}

TEST(ReplyHeader, AnInterimReplyGivesWayToTheFinalOne) {
  ReplyHeader h;
  EXPECT_FALSE(h.addLine("HTTP/1.1 100 Continue\r\n"));
  EXPECT_FALSE(h.addLine("X-Early: 1\r\n"));
  EXPECT_FALSE(h.addLine("\r\n"));  // ends only the interim header
  EXPECT_FALSE(h.complete);
  EXPECT_FALSE(h.addLine("HTTP/1.1 404 Not Found \r\n"));
  EXPECT_FALSE(h.addLine("content-LENGTH:\t 12 \r\n"));
  EXPECT_FALSE(h.addLine("Folded line without a colon\r\n"));
  EXPECT_FALSE(h.addLine("Location: http://h/a:b\n"));
  EXPECT_TRUE(h.addLine("\n"));
  EXPECT_TRUE(h.complete);
  EXPECT_EQ(h.status, 404);
  EXPECT_EQ(h.statusText, "404 Not Found");
  EXPECT_EQ(h.fields, (std::vector<Header>{{"content-LENGTH", "12"}, {"Location", "http://h/a:b"}}));
  ASSERT_TRUE(h.find("Content-Length"));
  EXPECT_EQ(h.find("Content-Length")->value, "12");
  EXPECT_FALSE(h.find("X-Early"));
}

TEST(ReplyBody, DecodesOnlyAGzipEncodedBodyAndDropsTheFieldsOfTheEncodedBytes) {
  std::string out;
  const ReplyBody::Sink sink = into(out);
  {
    ReplyBody body(sink);
    std::vector<Header> fields{{"Content-Length", "9"}, {"Content-Encoding", "GZIP"}, {"X-Id", "7"}};
    body.takeEncoding(fields);
    EXPECT_EQ(fields, (std::vector<Header>{{"X-Id", "7"}}));
    const std::string packed = gzipOf("hello");
    ASSERT_FALSE(body.add(packed.substr(0, 4)));
    ASSERT_FALSE(body.add(packed.substr(4)));
    EXPECT_FALSE(body.finish());
    EXPECT_EQ(out, "hello");
  }
  {
    out.clear();
    ReplyBody body(sink);
    std::vector<Header> fields{{"Content-Length", "9"}, {"Content-Encoding", "br"}};
    body.takeEncoding(fields);
    EXPECT_EQ(fields.size(), 2u);
    ASSERT_FALSE(body.add("\x1f\x8b raw"));
    EXPECT_FALSE(body.finish());
    EXPECT_EQ(out, "\x1f\x8b raw");
  }
  {
    // An empty body sent as gzip reads as empty; a cut one fails at its end.
    std::vector<Header> fields{{"Content-Encoding", "gzip"}};
    ReplyBody empty(sink);
    empty.takeEncoding(fields);
    EXPECT_FALSE(empty.finish());
    fields = {{"Content-Encoding", "gzip"}};
    ReplyBody cut(sink);
    cut.takeEncoding(fields);
    ASSERT_FALSE(cut.add(gzipOf("hello").substr(0, 12)));
    auto err = cut.finish();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "unexpected EOF");
  }
}

TEST(StallWatch, StallsOnlyWhenNothingMovedForTheWholeLimit) {
  const auto t0 = Clock::now();
  StallWatch w{2.0, 0, t0};
  EXPECT_FALSE(w.stalled(0, t0 + std::chrono::milliseconds(1999)));
  EXPECT_FALSE(w.stalled(10, t0 + std::chrono::milliseconds(1999)));  // a byte moved: the clock starts again
  EXPECT_FALSE(w.stalled(10, t0 + std::chrono::milliseconds(3998)));
  EXPECT_TRUE(w.stalled(10, t0 + std::chrono::milliseconds(3999)));
  EXPECT_EQ(stallCause(2.5), "connection stalled: no data sent or received for 2.5 seconds");
  EXPECT_EQ(stallCause(1), "connection stalled: no data sent or received for 1 second");
  EXPECT_EQ(stallCause(300), "connection stalled: no data sent or received for 300 seconds");
}

TEST(Gzip, Failures) {
  std::string out;
  {
    GzipDecoder d;
    auto err = d.feed("plain text", into(out));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "gzip: invalid header");
  }
  const std::string packed = gzipOf("hello, world");
  {
    GzipDecoder d;
    ASSERT_FALSE(d.feed(packed.substr(0, packed.size() - 3), into(out)));
    auto err = d.finish();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "unexpected EOF");
  }
  {
    std::string bad = packed;
    bad[bad.size() - 6] ^= 0x55;  // inside the CRC-32
    GzipDecoder d;
    auto err = d.feed(bad, into(out));
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "gzip: invalid checksum");
  }
}

TEST(ServerSettings, HostForms) {
  struct Case {
    std::string host, base;
  } cases[] = {
      {"repo.example", "http://repo.example:8081"},
      {"repo.example:9000", "http://repo.example:9000"},
      {"127.0.0.5", "http://127.0.0.5:8081"},
      {"::1", "http://[::1]:8081"},
      {"[::1]:9000", "http://[::1]:9000"},
      {"[::1]", "http://[::1]:8081"},
      {"https://repo.example", "https://repo.example"},
      {"https://repo.example:8443/repo/", "https://repo.example:8443/repo"},
      {"https://h:8443/base/", "https://h:8443/base"},
  };
  for (const auto& c : cases) {
    ServerSettings s;
    ASSERT_FALSE(serverSettingsFrom(envOf({{"DRAVO_SERVER_HOST", c.host}, {"DRAVO_SERVER_USER", "u"}}), s)) << c.host;
    EXPECT_EQ(s.base, c.base) << c.host;
    EXPECT_EQ(s.password, "");
  }
  EXPECT_EQ(componentsUrl("http://r:8081", "a&b"), "http://r:8081/service/rest/v1/components?repository=a%26b");
  const struct {
    const char* text;
    const char* want;
  } values[] = {
      {"raw", "raw"},
      {"Az09-._~", "Az09-._~"},
      {"raw#x&y=1 z", "raw%23x%26y%3D1%20z"},
      {"a+b%20/?:@!$'()*,;", "a%2Bb%2520%2F%3F%3A%40%21%24%27%28%29%2A%2C%3B"},
      {"\xe4\xbb\x93\xff", "%E4%BB%93%FF"},
      {"a\x01b\x7f", "a\x01b\x7f"},  // left for the parsing to refuse
      {"", ""},
  };
  for (const auto& v : values) EXPECT_EQ(encodeQueryValue(v.text), v.want) << v.text;
}

TEST(ServerSettings, HostWithUserInfoQueryFragmentBlanksOrBarePathIsRefusedWithoutShowingPasswordOrQuery) {
  struct Case {
    std::string host, shown, why;
  } cases[] = {
      {"http://bob:HOSTSECRET@127.0.0.8:1", "http://bob:xxxxx@127.0.0.8:1", "it holds user info"},
      {"bob:HOSTSECRET@127.0.0.8", "bob:xxxxx@127.0.0.8", "it holds user info"},
      {"http://bob:HOST/SECRET@127.0.0.8", "http://bob:xxxxx@127.0.0.8", "it holds user info"},
      {"http://bob@127.0.0.8", "http://bob@127.0.0.8", "it holds user info"},
      {"http://h:8081#SECRET", "http://h:8081#xxxxx", "it holds a fragment"},
      {"http://h:8081/?repository=x", "http://h:8081/?xxxxx", "it holds a query"},
      {"http://h:8081/?token=SECRET#f", "http://h:8081/?xxxxx", "it holds a query"},
      {"h?SECRET", "h?xxxxx", "it holds a query"},
      {"http://bob:SECRET@h/?SECRET", "http://bob:xxxxx@h/?xxxxx", "it holds user info"},
      {"h\n", "h\\n", "it holds blanks or control characters"},
      {" h", " h", "it holds blanks or control characters"},
      {"h:8081\r", "h:8081\\r", "it holds blanks or control characters"},
      {"http://h\x01/", "http://h\\x01/", "it holds blanks or control characters"},
      {"h/path", "h/path", "a path needs the scheme in front"},
      {"h:9000/", "h:9000/", "a path needs the scheme in front"},
      {"http://b\xc3\xbc" "cher.example", "http://b\xc3\xbc" "cher.example", "an international name goes in its ASCII form"},
      {"\xe4\xbb\x93.example:9000", "\xe4\xbb\x93.example:9000", "an international name goes in its ASCII form"},
  };
  for (const auto& c : cases) {
    ServerSettings s;
    auto err = serverSettingsFrom(envOf({{"DRAVO_SERVER_HOST", c.host}, {"DRAVO_SERVER_USER", "u"}}), s);
    ASSERT_TRUE(err) << c.host;
    EXPECT_EQ(err->message.rfind("DRAVO_SERVER_HOST \"" + c.shown + "\" is not a server address: " + c.why, 0), 0u)
        << err->message;
    EXPECT_EQ(err->message.find("SECRET"), std::string::npos) << err->message;
  }
}

TEST(ServerSettings, MissingHostOrUserNamesTheVariable) {
  ServerSettings s;
  auto err = serverSettingsFrom(envOf({{"DRAVO_SERVER_USER", "u"}, {"DRAVO_SERVER_PASSWORD", "secret"}}), s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message.rfind("DRAVO_SERVER_HOST is not set", 0), 0u);
  err = serverSettingsFrom(envOf({{"DRAVO_SERVER_HOST", "r"}, {"DRAVO_SERVER_USER", ""}, {"DRAVO_SERVER_PASSWORD", "secret"}}), s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message.rfind("DRAVO_SERVER_USER is not set", 0), 0u);
  EXPECT_EQ(err->message.find("secret"), std::string::npos);
}

TEST(ServerSettings, CredentialsACiSecretGotWrongAreRefusedWithoutShowingThem) {
  const struct {
    std::string user, password, want;  // want: the start of the refusal; empty: taken
  } cases[] = {
      {"deploy:SECRET", "pw", "DRAVO_SERVER_USER holds \":\""},
      {":SECRET", "pw", "DRAVO_SERVER_USER holds \":\""},
      {"deploy", "SECRET\n", "DRAVO_SERVER_PASSWORD ends in a line feed or carriage return"},
      {"deploy", "SECRET\r\n", "DRAVO_SERVER_PASSWORD ends in a line feed or carriage return"},
      {"deploy", "SECRET\r", "DRAVO_SERVER_PASSWORD ends in a line feed or carriage return"},
      {"deploy", "SEC\nRET", ""},  // inside it, a line feed is the password's own
      {"deploy", "", ""},
      {"d\xc3\xa9ploy", "p:w@x", ""},
  };
  for (const auto& c : cases) {
    ServerSettings s;
    auto err = serverSettingsFrom(
        envOf({{"DRAVO_SERVER_HOST", "r"}, {"DRAVO_SERVER_USER", c.user}, {"DRAVO_SERVER_PASSWORD", c.password}}), s);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << c.user;
      continue;
    }
    ASSERT_TRUE(err) << c.user;
    EXPECT_EQ(err->message.rfind(c.want, 0), 0u) << err->message;
    EXPECT_EQ(err->message.find("SECRET"), std::string::npos) << err->message;
  }
}
