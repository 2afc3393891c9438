// HttpClient against the test control plane over http and https: header order, bodies capped and
// quoted, trust and host names, requests refused before sending, one time limit.
#include "masque/engine/http_client.hpp"

#include <gtest/gtest.h>

#include "masque/core/digest.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/ports.hpp"
#include "peers.hpp"

namespace masque::engine {
namespace {

using namespace std::chrono_literals;
using testing::ControlPlane;

class HttpClientTest : public ::testing::Test {
 protected:
  std::expected<HttpResponse, HttpError> send(HttpRequest req, HttpClientOptions opt = {}) {
    return rt_.run([](HttpRequest r, HttpClientOptions o) -> asio::awaitable<std::expected<HttpResponse, HttpError>> {
      HttpClient client(std::move(o));
      co_return co_await client.send(std::move(r));
    }(std::move(req), std::move(opt)));
  }
  static HttpRequest get(std::string url) { return HttpRequest{"GET", std::move(url), {}, {}}; }
  static HttpClientOptions trust_test_ca() {
    HttpClientOptions o;
    o.roots_pem = std::make_shared<const std::string>(masque::testing::test_pki().ca_text());
    return o;
  }

  masque::testing::IoRuntime rt_;
};

TEST_F(HttpClientTest, SendsHeadersInOrderAndReadsTheAnswer) {
  ControlPlane cp;
  cp.set_bootstrap(std::string("{\"nodes\":[]}"));
  auto req = get(cp.url() + "/api/bootstrap");
  req.headers = {{"authorization", "Bearer t0k"}, {"x-client-id", "abcdef12"}, {"x-invite-code", "inv"}};
  auto r = send(req);
  ASSERT_TRUE(r) << r.error().error.chain();
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "{\"nodes\":[]}");

  auto seen = cp.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["target"], "/api/bootstrap");
  const nlohmann::json expected = nlohmann::json::array({{"host", "127.0.0.1:" + std::to_string(cp.port())},
                                                         {"authorization", core::secret_digest("Bearer t0k")},
                                                         {"x-client-id", "abcdef12"},
                                                         {"x-invite-code", "inv"}});
  EXPECT_EQ(seen[0]["headers"], expected);
}

TEST_F(HttpClientTest, PostCarriesTheBody) {
  ControlPlane cp;
  HttpRequest req{"POST", cp.url() + "/api/telemetry", {{"content-type", "application/json"}}, "{\"a\":1}"};
  auto r = send(req);
  ASSERT_TRUE(r) << r.error().error.chain();
  EXPECT_EQ(r->status, 200u);
  auto t = cp.telemetry();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0], nlohmann::json::parse("{\"a\":1}"));
}

TEST_F(HttpClientTest, StatusTextAndLossyBody) {
  ControlPlane bad({"--status-sequence", "403,599", "--body-file", "@DIR@/body"});
  masque::testing::write_file(bad.file("body"), std::string("no\xff\xfe"
                                                            "go\xe2\x82",
                                                            8));
  auto r = send(get(bad.url() + "/api/bootstrap"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_text(), "403 Forbidden");
  EXPECT_EQ(r->body_text(), "no\xEF\xBF\xBD\xEF\xBF\xBDgo\xEF\xBF\xBD");
  r = send(get(bad.url() + "/api/bootstrap"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status_text(), "599");
}

// A body is read up to 1 MiB, and an error text quotes at most 200 characters of it.
TEST_F(HttpClientTest, BodiesAreCappedAndQuotedShort) {
  ControlPlane cp({"--body-file", "@DIR@/body"});
  const auto at_limit = std::string(MAX_RESPONSE_BODY, 'a');
  masque::testing::write_file(cp.file("body"), at_limit);
  auto r = send(get(cp.url() + "/api/bootstrap"));
  ASSERT_TRUE(r) << r.error().error.chain();
  EXPECT_EQ(r->body.size(), MAX_RESPONSE_BODY);

  masque::testing::write_file(cp.file("body"), at_limit + "b");
  r = send(get(cp.url() + "/api/bootstrap"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().error.chain(), "response body over 1024 KiB");

  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(199, 'x') + "…"},
      // Characters, not bytes: 300 two-byte letters become 199 of them and the mark.
      {[] {
         std::string t;
         for (int i = 0; i < 300; ++i) t += "ж";
         return t;
       }(),
       [] {
         std::string t;
         for (int i = 0; i < 199; ++i) t += "ж";
         return t + "…";
       }()},
  };
  for (const auto& c : cases) {
    const HttpResponse res{503, c.body};
    EXPECT_EQ(res.body_text(), c.text) << c.body.size();
  }
}

TEST_F(HttpClientTest, HttpsTrustsOnlyTheGivenRootsAndChecksTheHostName) {
  ControlPlane cp({}, /*https=*/true);
  auto ok = send(get(cp.url() + "/api/bootstrap"), trust_test_ca());
  ASSERT_TRUE(ok) << ok.error().error.chain();
  EXPECT_EQ(ok->status, 200u);

  // The public web roots do not know the test CA.
  auto untrusted = send(get(cp.url() + "/api/bootstrap"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, HttpError::Kind::Transport);
  EXPECT_NE(untrusted.error().error.chain().find("certificate verify failed"), std::string::npos)
      << untrusted.error().error.chain();

  // The certificate names 127.0.0.1 and node.test, not "localhost".
  auto wrong_name = send(get("https://localhost:" + std::to_string(cp.port()) + "/api/bootstrap"), trust_test_ca());
  ASSERT_FALSE(wrong_name);
  EXPECT_EQ(wrong_name.error().kind, HttpError::Kind::Transport);
}

TEST_F(HttpClientTest, RequestsThatCannotBeBuilt) {
  struct Case {
    HttpRequest req;
    HttpError::Kind kind;
  };
  masque::testing::ClosedPorts closed;
  const auto port = std::to_string(closed.take());
  const std::vector<Case> cases = {
      {get("http://127.0.0.1:" + port + "/a b"), HttpError::Kind::Build},
      {get("http://exa mple/"), HttpError::Kind::Build},
      {get("not a url"), HttpError::Kind::Build},
      {get("http://127.0.0.1:99999/"), HttpError::Kind::Build},
      {HttpRequest{"GET", "http://127.0.0.1:" + port + "/", {{"authorization", "Bearer a\r\nb"}}, {}},
       HttpError::Kind::Build},
      {get("ftp://127.0.0.1:" + port + "/"), HttpError::Kind::Transport},
      {get("http://127.0.0.1:" + port + "/"), HttpError::Kind::Transport},
  };
  for (const auto& c : cases) {
    auto r = send(c.req);
    ASSERT_FALSE(r) << c.req.url;
    EXPECT_EQ(r.error().kind, c.kind) << c.req.url << ": " << r.error().error.chain();
  }
  auto refused = send(get("http://127.0.0.1:" + port + "/"));
  EXPECT_EQ(refused.error().error.chain(), "Connection refused (os error 111)");
}

TEST_F(HttpClientTest, OneLimitCoversTheWholeBody) {
  // The head arrives at once, the body one byte every 100 ms: the limit cuts it.
  ControlPlane cp({"--trickle-ms", "100"});
  cp.set_bootstrap(std::string(100, 'x'));
  HttpClientOptions opt;
  opt.limit = 700ms;
  const auto start = std::chrono::steady_clock::now();
  auto r = send(get(cp.url() + "/api/bootstrap"), opt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, HttpError::Kind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace masque::engine
