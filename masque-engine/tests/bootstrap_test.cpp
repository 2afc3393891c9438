// The bootstrap reader and helpers on literal documents, and the fetch against the test control
// plane over http and https: what it sends, failures per entry, the 10 s limit.
#include "masque/engine/bootstrap.hpp"

#include <gtest/gtest.h>

#include "masque/core/digest.hpp"
#include "masque/testing/io.hpp"
#include "masque/testing/ports.hpp"
#include "peers.hpp"

namespace masque::engine {
namespace {

using namespace std::chrono_literals;
using spdlog::level::info;
using spdlog::level::warn;
using testing::ControlPlane;

// One document is read as objects and as arrays, then a minimal one with nulls, to show that the
// forms lead to the same fields.
TEST(BootstrapParse, AcceptsTheDocumentInEveryForm) {
  // The extra members sit both at the top level and inside a node, with nested values, so the
  // reader has to skip whole subtrees and still find what follows them.
  const std::string full = R"({
    "nodes": [{"name": "n1", "addr": "127.0.0.1:4433", "ca_pem": "PEM", "extra": [1, {"x": null}]}],
    "key": {"name": "user", "secret": "s3cret"},
    "route": {"nets": ["10.0.0.0/8"], "domain_suffixes": ["example.org"]},
    "app": {"min_engine_version": "0.3", "latest_url": "https://get"},
    "unknown": {"deep": [[[]]]}
  })";
  auto r = parse_bootstrap(full);
  ASSERT_TRUE(r) << r.error().chain();
  // ASSERT stops the test here, as the lines below index the first node.
  ASSERT_EQ(r->nodes.size(), 1u);
  EXPECT_EQ(r->nodes[0].name, "n1");
  EXPECT_EQ(r->nodes[0].addr, "127.0.0.1:4433");
  EXPECT_EQ(r->nodes[0].ca_pem, "PEM");
  ASSERT_TRUE(r->key);
  EXPECT_EQ(r->key->name, "user");
  EXPECT_EQ(r->key->secret, "s3cret");
  ASSERT_TRUE(r->route);
  EXPECT_EQ(r->route->nets, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(r->route->domain_suffixes, std::vector<std::string>{"example.org"});
  ASSERT_TRUE(r->app);
  EXPECT_EQ(r->app->min_engine_version, "0.3");
  EXPECT_EQ(r->app->latest_url, "https://get");

  // The same document with every object written as an array of its values.
  auto arrays = parse_bootstrap(
      R"([[["n1", "127.0.0.1:4433", "PEM"]], ["user", "s3cret"], [["10.0.0.0/8"], ["example.org"]], ["0.3", null]])");
  // In array form the position names the member: the first value is the node list, then key, route
  // and app, and within a node name, addr and ca_pem.
  ASSERT_TRUE(arrays) << arrays.error().chain();
  EXPECT_EQ(arrays->nodes[0].addr, "127.0.0.1:4433");
  EXPECT_EQ(arrays->key->secret, "s3cret");
  EXPECT_EQ(arrays->route->domain_suffixes, std::vector<std::string>{"example.org"});
  EXPECT_EQ(arrays->app->min_engine_version, "0.3");
  // A null inside an array holds the place of an absent member, so the array keeps its full
  // length.
  EXPECT_FALSE(arrays->app->latest_url);

  // null is absent; an empty node list parses (callers reject it).
  auto nulls = parse_bootstrap(R"({"nodes": [], "key": null, "route": null, "app": null})");
  ASSERT_TRUE(nulls) << nulls.error().chain();
  EXPECT_TRUE(nulls->nodes.empty());
  EXPECT_FALSE(nulls->key || nulls->route || nulls->app);
}

// Each broken document must fail with an error that says where the fault is, as a path such as
// "route.nets[1]", or that the text is not JSON at all.
TEST(BootstrapParse, RejectsBadDocumentsNamingTheMember) {
  struct Case {
    std::string body;
    std::string error;  // a part of the error text
  };
  // The rows go from missing and repeated members through wrong types and wrong array lengths to
  // broken syntax. A null required member counts as missing. The "\xff" row holds a byte that
  // cannot occur in UTF-8, and the last row nests 100000 arrays, which must end in an error at the
  // depth limit and not exhaust the stack.
  const std::vector<Case> cases = {
      {R"({})", "missing member \"nodes\""},
      {R"({"nodes": null})", "missing member \"nodes\""},
      {R"({"nodes": [], "nodes": []})", "member \"nodes\" given twice"},
      {R"({"nodes": [{"name": "a", "name": "b", "addr": "x", "ca_pem": "y"}]})",
       "member \"nodes[0].name\" given twice"},
      {R"({"nodes": [{"name": "a", "ca_pem": "y"}]})", "missing member \"addr\" in \"nodes[0]\""},
      {R"({"nodes": [{"name": 7, "addr": "x", "ca_pem": "y"}]})", "\"nodes[0].name\": expected a string, found number"},
      {R"({"nodes": {}})", "\"nodes\": expected an array, found object"},
      {R"({"nodes": [], "key": {"name": "u"}})", "missing member \"secret\" in \"key\""},
      {R"({"nodes": [], "key": ["u"]})",
       "\"key\": expected an object or an array of 2 values, found an array of 1 values"},
      {R"({"nodes": [], "app": ["1", "2", "3"]})", "\"app\": expected an object or an array of 2 values"},
      {R"({"nodes": [], "route": {"nets": ["a", 1], "domain_suffixes": []}})", "\"route.nets[1]\": expected a string"},
      {R"({"nodes": [], "app": {"min_engine_version": 3}})", "\"app.min_engine_version\": expected a string"},
      {R"({"nodes": [], "app": "0.3"})", "\"app\": expected an object, found string"},
      {R"([[], null, null])", "BootstrapResp: expected an object or an array of 4 values"},
      {R"("nodes")", "BootstrapResp: expected an object, found string"},
      {R"({"nodes": []} trailing)", "syntax error"},
      {"{\"nodes\": [], \"x\": \"\xff\"}", "syntax error"},
      {R"({"nodes": [)", "syntax error"},
      {"", "syntax error"},
      {"not json", "syntax error"},
      {std::string(100000, '[') + std::string(100000, ']'), "nesting deeper than 128 levels"},
  };
  for (const auto& c : cases) {
    auto r = parse_bootstrap(c.body);
    // The body is cut to 80 characters in messages because the nesting row is 200000 long.
    ASSERT_FALSE(r) << c.body.substr(0, 80);
    // A partial match is enough, so rows can leave out the parser's position or wording details.
    EXPECT_NE(r.error().chain().find(c.error), std::string::npos)
        << c.body.substr(0, 80) << " gave: " << r.error().chain();
  }
  // Duplicates inside members the reader does not know are not its business.
  EXPECT_TRUE(parse_bootstrap(R"({"nodes": [], "x": {"a": 1, "a": 2}})"));
}

// Entries are separated by commas, trimmed at both ends and dropped when nothing is left.
TEST(BootstrapUrlList, SplitsTrimsAndDrops) {
  using V = std::vector<std::string>;
  EXPECT_EQ(bootstrap_url_list("https://a:8443,https://b:8443"), (V{"https://a:8443", "https://b:8443"}));
  // The comma at the end leaves an empty last entry, which must not become a URL.
  EXPECT_EQ(bootstrap_url_list("  https://a:8443 ,\thttps://b:8443 ,"), (V{"https://a:8443", "https://b:8443"}));
  // C2 A0 is U+00A0 and E3 80 80 is U+3000: trimming covers Unicode spaces, not just ASCII ones.
  EXPECT_EQ(bootstrap_url_list("\xC2\xA0https://a\xE3\x80\x80"), (V{"https://a"}));
  EXPECT_EQ(bootstrap_url_list(""), V{});
  EXPECT_EQ(bootstrap_url_list(" , ,\n,"), V{});
}

// A notice is due when the document's minimum version is higher than the running one, compared
// part by part as numbers.
TEST(UpdateNotice, ComparesVersionsNumerically) {
  struct Case {
    std::optional<std::string> min, latest;
    std::optional<std::string> notice;
  };
  const std::vector<Case> cases = {
      {"0.2.2", std::nullopt, std::nullopt},
      {"0.2.3", std::nullopt, "UPDATE REQUIRED (>0.2.3)"},
      {"0.2.3", "https://get.example/", "UPDATE REQUIRED (>0.2.3): https://get.example/"},
      {"0.2.10", std::nullopt, "UPDATE REQUIRED (>0.2.10)"},
      {"0.2", std::nullopt, std::nullopt},
      {"0.2.2.0", std::nullopt, std::nullopt},
      {"0.2.2.1", std::nullopt, "UPDATE REQUIRED (>0.2.2.1)"},
      {"v0.3", std::nullopt, std::nullopt},
      {" 0.3 ", std::nullopt, "UPDATE REQUIRED (> 0.3 )"},
      {"0. 3", std::nullopt, "UPDATE REQUIRED (>0. 3)"},
      {"+1", std::nullopt, "UPDATE REQUIRED (>+1)"},
      {"++1", std::nullopt, std::nullopt},
      {"0..3", std::nullopt, std::nullopt},
      {"1.", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},  // beyond 64 bits: not a number
      {"18446744073709551615", std::nullopt, "UPDATE REQUIRED (>18446744073709551615)"},
      {"0.1.99", std::nullopt, std::nullopt},
      {std::nullopt, "https://get.example/", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(required_update_notice(BootstrapApp{c.min, c.latest}), c.notice) << c.min.value_or("(none)");
  }
  // Without an app member there is nothing to compare.
  EXPECT_EQ(required_update_notice(std::nullopt), std::nullopt);
}

// The route member replaces the fallback table as a whole or not at all. Two probe addresses tell
// the tables apart: one is tunnelled by the fallback, the other by the document.
TEST(RouteFromBootstrap, UsesTheDocumentOrKeepsTheFallback) {
  masque::testing::LogCapture logs("info");
  const auto fallback = core::RouteTable::builtin();
  const core::TargetAddr inside(core::SocketAddr(asio::ip::make_address("10.1.2.3"), 443));
  const core::TargetAddr telegram_dc(core::SocketAddr(asio::ip::make_address("149.154.167.41"), 443));

  auto none = route_table_from_bootstrap(std::nullopt, fallback);
  EXPECT_EQ(none.decide(telegram_dc), core::RouteDecision::TunnelByNet);
  // Keeping the fallback because the document has no route is normal and logs nothing at this
  // level.
  EXPECT_TRUE(logs->lines().empty());

  auto doc = route_table_from_bootstrap(BootstrapRoute{{"10.0.0.0/8", "2001:db8::/32"}, {"example.org"}}, fallback);
  EXPECT_EQ(doc.decide(inside), core::RouteDecision::TunnelByNet);
  // The fallback's networks are gone once a document is used; merging the tables would still give
  // TunnelByNet here.
  EXPECT_EQ(doc.decide(telegram_dc), core::RouteDecision::Direct);
  EXPECT_TRUE(logs->contains(info, "route from bootstrap: 2 CIDR rules, 1 domain suffixes"));

  // One bad network keeps the whole fallback table, not the valid part.
  auto bad = route_table_from_bootstrap(BootstrapRoute{{"10.0.0.0/8", "10.0.0.1"}, {}}, fallback);
  EXPECT_EQ(bad.decide(inside), core::RouteDecision::Direct);
  EXPECT_EQ(bad.decide(telegram_dc), core::RouteDecision::TunnelByNet);
  EXPECT_EQ(logs->count_containing("bootstrap route document unparsable (invalid target address: bad CIDR 10.0.0.1"),
            1u);
  EXPECT_EQ(logs->count_containing("; keeping fallback rules"), 1u);
}

// A valid document with one loopback node.
std::string one_node_doc() {
  // The key's secret is a distinctive text, so a test can search the log for it.
  return R"({"nodes": [{"name": "n1", "addr": "127.0.0.1:4433", "ca_pem": "PEM"}],
             "key": {"name": "user", "secret": "KEY-SECRET-VALUE"}})";
}

// Runs each fetch to its end on a private runtime, so tests read as plain sequential code, and
// captures the log from info level up. The defaults let a test name just the arguments it is
// about.
class FetchBootstrapTest : public ::testing::Test {
 protected:
  Expected<BootstrapResp> fetch(std::vector<std::string> urls, std::string token = "tok",
                                std::optional<std::string> client_id = std::nullopt,
                                std::optional<std::string> invite = std::nullopt, HttpClientOptions opt = {}) {
    return rt_.run(
        fetch_bootstrap(std::move(urls), std::move(token), std::move(client_id), std::move(invite), std::move(opt)));
  }
  masque::testing::IoRuntime rt_;
  masque::testing::LogCapture logs_{"info"};
};

TEST_F(FetchBootstrapTest, SendsTokenAndIdentityAndReadsTheDocument) {
  ControlPlane cp({"--token", "tok"});
  cp.set_bootstrap(one_node_doc());
  // The slashes after the URL must not reach the request path, which is checked below.
  auto r = fetch({cp.url() + "//"}, "tok", "device-1234", "inv-9");
  ASSERT_TRUE(r) << r.error().chain();
  EXPECT_EQ(r->nodes.at(0).name, "n1");
  auto seen = cp.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["target"], "/api/bootstrap");
  // The whole list is compared, so an added, missing or reordered header fails the test. The
  // authorization value is compared as a digest, the form in which the test server reports it.
  const nlohmann::json headers = nlohmann::json::array({{"host", "127.0.0.1:" + std::to_string(cp.port())},
                                                        {"authorization", core::secret_digest("Bearer tok")},
                                                        {"x-client-id", "device-1234"},
                                                        {"x-invite-code", "inv-9"}});
  EXPECT_EQ(seen[0]["headers"], headers);
  // One entry: no "answered from" line; and the secret is never logged.
  EXPECT_EQ(logs_->count_containing("bootstrap answered from"), 0u);
  EXPECT_EQ(logs_->count_containing("KEY-SECRET-VALUE"), 0u);

  // A wrong token is a status failure carrying the body.
  auto denied = fetch({cp.url()}, "nope");
  ASSERT_FALSE(denied);
  // The chain holds the entry's URL, the status and the server's body, which is what a user needs
  // to tell a bad token from a dead server.
  EXPECT_EQ(denied.error().chain(), cp.url() + " -> 401 Unauthorized: missing or wrong bearer token");
}

// Each row is one way for a fetch to fail, with the exact text it must give.
TEST_F(FetchBootstrapTest, FailureTable) {
  ControlPlane forbidden({"--status-sequence", "403"});
  masque::testing::ClosedPorts closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.take());
  struct Case {
    std::vector<std::string> urls;
    std::string token;
    std::string error;
  };
  // The rows follow the stages of a request: an empty list, a URL or header that cannot be built,
  // a refused connection, an unsupported scheme and an error status. The newline in the token
  // makes the header value invalid before anything is sent. Error 111 is the Linux number for a
  // refused connection, so these texts hold on that platform.
  const std::vector<Case> cases = {
      {{}, "tok", "no bootstrap urls configured"},
      {{refused + "/a b"}, "tok", "build request for " + refused + "/a b: invalid character in URL"},
      {{refused}, "to\nk", "build request for " + refused + ": failed to parse header value"},
      {{refused}, "tok", refused + ": Connection refused (os error 111)"},
      {{"ftp://127.0.0.1:1"}, "tok", "ftp://127.0.0.1:1: URL scheme is not supported: ftp"},
      {{forbidden.url()}, "tok", forbidden.url() + " -> 403 Forbidden: forced status 403"},
      // Every entry failed: the last error wins.
      {{refused + "/a b", refused}, "tok", refused + ": Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    auto r = fetch(c.urls, c.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), c.error);
  }
}

// An error status moves on to the next entry, and the first good answer ends the search.
TEST_F(FetchBootstrapTest, TriesTheNextEntryUntilOneAnswers) {
  ControlPlane down({"--status-sequence", "503"});
  ControlPlane up;
  up.set_bootstrap(one_node_doc());
  auto r = fetch({down.url(), up.url()});
  ASSERT_TRUE(r) << r.error().chain();
  // The failing entry is asked once, with no retry before moving on.
  EXPECT_EQ(down.requests().size(), 1u);
  EXPECT_TRUE(logs_->contains(info, "bootstrap answered from " + up.url()));
}

// A success status settles which entry answers, even when its body is useless: the parse error is
// returned and later entries are left alone.
TEST_F(FetchBootstrapTest, A2xxAnswerThatDoesNotParseStopsTheList) {
  ControlPlane first;
  first.set_bootstrap(std::string("<html>not json</html>"));
  ControlPlane second;
  second.set_bootstrap(one_node_doc());
  auto r = fetch({first.url(), second.url()});
  ASSERT_FALSE(r);
  // The message is the outer context alone; the chain adds the cause, so the syntax error is
  // looked for there.
  EXPECT_EQ(r.error().message(), "parse bootstrap response");
  EXPECT_NE(r.error().chain().find("syntax error"), std::string::npos) << r.error().chain();
  // No request at the second server proves that its valid document was not used as a way out.
  EXPECT_TRUE(second.requests().empty());
  EXPECT_TRUE(logs_->contains(info, "bootstrap answered from " + first.url()));

  first.set_bootstrap(std::string(R"({"nodes": [{"name": "n"}]})"));
  auto missing = fetch({first.url()});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "parse bootstrap response: missing member \"addr\" in \"nodes[0]\"");
}

// The same server is reached twice, first with the test CA as a root and then with default
// options, so the roots alone decide the outcome.
TEST_F(FetchBootstrapTest, HttpsWithTheGivenRoots) {
  ControlPlane cp({}, /*https=*/true);
  cp.set_bootstrap(one_node_doc());
  HttpClientOptions opt;
  opt.roots_pem = std::make_shared<const std::string>(masque::testing::test_pki().ca_text());
  auto r = fetch({cp.url()}, "tok", std::nullopt, std::nullopt, opt);
  ASSERT_TRUE(r) << r.error().chain();
  // Without the test CA the public roots refuse the certificate.
  auto refused = fetch({cp.url()});
  ASSERT_FALSE(refused);
  // Just the URL prefix is checked, as the rest of the text describes the certificate failure.
  EXPECT_TRUE(refused.error().chain().starts_with(cp.url() + ": ")) << refused.error().chain();
}

// Takes the full 10-second limit once: the first entry answers 503, the second trickles its
// body; the result is the second one's time-out.
TEST_F(FetchBootstrapTest, A503ThenATricklingAnswerTimesOut) {
  ControlPlane down({"--status-sequence", "503"});
  // The server spreads its answer out with pauses of 500 ms, so the connection stays active and a
  // limit on silence alone would not end it.
  ControlPlane slow({"--trickle-ms", "500"});
  slow.set_bootstrap(one_node_doc());
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch({down.url(), slow.url()});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // The error names the second URL, so the earlier 503 does not hide the time-out.
  EXPECT_EQ(r.error().chain(), slow.url() + ": bootstrap fetch timed out after 10s");
  // The lower bound leaves half a second of slack below the limit, and the upper bound gives slow
  // machines room while still catching a limit that is applied twice.
  EXPECT_GE(took, 9500ms);
  EXPECT_LT(took, 15s);
}

}  // namespace
}  // namespace masque::engine
