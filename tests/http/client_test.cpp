// The HTTP client against a scripted HTTPS peer on loopback (trusted through
// a test CA in SSL_CERT_FILE): where redirects may go, the bound on a body,
// the time limits and the kinds of failure, ranges, and secrets kept out of
// every error text.
#include "http/client.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/redact.h"
#include "support/services.h"
#include "support/https_server_test.h"
#include "updates/update_server.h"

namespace voltarine::http {
namespace {

using Reply = testing::UpdateServer::Reply;

class HttpClientTest : public testing::HttpsServerTest {
 protected:

  // Nothing is put between the base and the target, so a target must bring its own leading slash.
  std::string Url(const std::string& target) const { return server_->BaseUrl() + target; }

};


TEST_F(HttpClientTest, RedirectsStayOnHttps) {
  testing::UpdateServer plain;  // a plain-HTTP peer a redirect must not reach
  ASSERT_TRUE(plain.ready());
  plain.Route("/landing", 200, "plain");
  // Both peers serve the same path with different bodies, so reading "secure" proves which of them
  // answered.
  server_->Route("/landing", 200, "secure");
  server_->Route("/to-https", 302, "", {{"Location", Url("/landing")}});
  server_->Route("/relative", 301, "", {{"Location", "/landing"}});
  server_->Route("/to-http", 302, "", {{"Location", plain.BaseUrl() + "/landing"}});
  server_->Route("/to-ftp", 307, "", {{"Location", "ftp://127.0.0.1/landing"}});
  // It redirects to itself, so only the redirect limit can end the chase.
  server_->Route("/loop", 302, "", {{"Location", "/loop"}});
  struct Case {
    std::string target;
    std::string body;     // of the reply reached, or
    std::string refusal;  // the end of the error text
  };
  // An empty refusal marks a case that must succeed; the others must fail with an error text that
  // ends as given.
  const Case cases[] = {
      {"/to-https", "secure", ""},
      {"/relative", "secure", ""},
      {"/to-http", "", "redirect to \"" + plain.BaseUrl() + "/landing\" refused: not https"},
      {"/to-ftp", "", "redirect to \"ftp://127.0.0.1/landing\" refused: not https"},
      {"/loop", "", "Get \"" + Url("/loop") + "\": stopped after 3 redirects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Result<Response> got = Fetch(Request{.url = Url(c.target), .maxRedirects = 3});
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, c.body);
      // The reply carries the URL it finally came from, not the one asked for, and a relative
      // Location has been made absolute against the HTTPS peer.
      EXPECT_EQ(got->url, Url("/landing"));
    } else {
      ASSERT_FALSE(got) << got->body;
      EXPECT_TRUE(got.error().text().ends_with(c.refusal)) << got.error().text();
    }
  }
  // An empty request list shows that the refusal came before anything was sent to the plain peer,
  // not after reading its reply.
  EXPECT_TRUE(plain.Requests().empty());
  // Four requests of the loop: the first and three redirects.
  const std::vector<std::string> requests = server_->Requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "/loop"), 4);

  // With no redirects followed, a redirect is the final reply.
  Result<Response> unfollowed = Fetch(Request{.url = Url("/to-http")});
  // The target is the one refused above as not https. That check belongs to following a redirect,
  // so with maxRedirects left at its default the 302 comes back as an ordinary reply, not as an
  // error.
  ASSERT_TRUE(unfollowed) << unfollowed.error().text();
  EXPECT_EQ(unfollowed->status, 302);
}

// Each case is requested twice, once with Fetch, which holds the body, and once with Stream, which
// passes it to a sink, because the two treat an oversized error page differently.
TEST_F(HttpClientTest, BodiesPastTheBoundAreRefusedNotHeld) {
  constexpr std::uint64_t kBound = 64 * 1024;
  const std::string chunk(1024, 'x');
  struct Case {
    const char* what;
    Reply reply;
    bool fits;
  };
  // A body is the chunk times repeat: 1024 x 64 = 65536 bytes is just the bound and still fits,
  // while 1024 x 4096 = 4194304 bytes is 64 times the bound.
  const Case cases[] = {
      {"exactly the bound", Reply{.body = chunk, .repeat = 64}, true},
      {"one byte past it, sized", Reply{.body = chunk + "x"  , .repeat = 64}, false},
      {"far past it, sized", Reply{.body = chunk, .repeat = 4096}, false},
      {"far past it, unsized", Reply{.body = chunk, .repeat = 4096, .unsized = true}, false},
      {"an error page past it", Reply{.status = 500, .body = chunk, .repeat = 4096}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list holds a single reply, which has to answer both the Fetch and the Stream below.
    server_->RouteReplies("/big", {c.reply});
    const Request request{.url = Url("/big"), .maxBody = kBound};
    Result<Response> held = Fetch(request);
    std::uint64_t streamed = 0;
    Result<Response> sunk = Stream(request, [&](std::string_view bytes) -> Status {
      streamed += bytes.size();
      return Ok();
    });
    if (c.fits) {
      ASSERT_TRUE(held) << held.error().text();
      EXPECT_EQ(held->body.size(), kBound);
      ASSERT_TRUE(sunk) << sunk.error().text();
      EXPECT_EQ(streamed, kBound);
      continue;
    }
    // Fetch refuses an oversized body whatever its status, so the 500 page fails here as well.
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind(), ErrorKind::kTooLarge) << held.error().text();
    EXPECT_EQ(held.error().text(), "Get \"" + Url("/big") + "\": reply body larger than 65536 bytes");
    // With Stream the status decides: an oversized 200 is an error, but an oversized 500 is still
    // returned as a reply, its page cut to kMaxErrorBody bytes in the reply's own body.
    if (c.reply.status == 200) {
      ASSERT_FALSE(sunk);
      EXPECT_EQ(sunk.error().kind(), ErrorKind::kTooLarge) << sunk.error().text();
    } else {
      // A streamed error reply keeps only the start of its page.
      ASSERT_TRUE(sunk) << sunk.error().text();
      EXPECT_EQ(sunk->body.size(), kMaxErrorBody);
    }
    // The sink may have been given bytes before the refusal, so the check is for no more than the
    // bound, not for zero.
    EXPECT_LE(streamed, kBound);
  }
}

TEST_F(HttpClientTest, FailuresHaveKindsCallersActOn) {
  // The delay far outlasts both the 300 ms and the 1 s limits used below, so the body never
  // arrives in time.
  server_->RouteReplies("/silent", {Reply{.body = "late", .delay = 30}});
  server_->RouteReplies("/cut", {Reply{.body = std::string(1000, 'y'), .cut = 100}});
  struct Case {
    const char* what;
    Request request;
    ErrorKind kind;
    std::string inText;
  };
  // The two silent cases are told apart by their texts, as their kind is the same. The second sets
  // totalTimeout to nullopt so that only the stall limit can end it.
  const Case cases[] = {
      {"a peer silent past the whole-request limit",
       Request{.url = Url("/silent"), .totalTimeout = std::chrono::milliseconds(300)}, ErrorKind::kLostConnection,
       "timed out"},
      {"a peer silent past the stall limit",
       Request{.url = Url("/silent"), .totalTimeout = std::nullopt, .stall = StallLimit{100, std::chrono::seconds(1)}},
       ErrorKind::kLostConnection, "too slow"},
      {"a body cut short of its length", Request{.url = Url("/cut")}, ErrorKind::kLostConnection, "Get \""},
      {"nobody listening", Request{.url = testing::DeadServiceUrl() + "/x"}, ErrorKind::kLostConnection, "Get \""},
      {"a scheme the client does not speak", Request{.url = "gopher://127.0.0.1/"}, ErrorKind::kUnspecified,
       "Get \"gopher://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Response> got = Fetch(c.request);
    ASSERT_FALSE(got) << got->status;
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().text();
    EXPECT_NE(got.error().text().find(c.inText), std::string::npos) << got.error().text();
  }

  // Replies are replies; StatusError reads them.
  const std::pair<int, ErrorKind> statuses[] = {{500, ErrorKind::kLostConnection}, {503, ErrorKind::kLostConnection},
                                                {429, ErrorKind::kLostConnection}, {404, ErrorKind::kNotFound},
                                                {403, ErrorKind::kUnspecified}, {400, ErrorKind::kUnspecified}};
  // The table fixes how a status becomes a kind: 500, 503 and 429 count as a lost connection, just
  // like the transport failures above, 404 has a kind of its own, and 403 and 400 stay
  // unspecified.
  for (const auto& [status, kind] : statuses) {
    SCOPED_TRACE(status);
    server_->RouteReplies("/status", {Reply{.status = status, .body = "<Error/>", .headers = {{"Retry-After", "7"}}}});
    Result<Response> got = Fetch(Request{.url = Url("/status")});
    // Fetch succeeds even for a 500, so a caller that looks only at its result must also pass the
    // reply to StatusError to notice the failure.
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, status);
    EXPECT_EQ(got->body, "<Error/>");
    EXPECT_EQ(got->retryAfter, std::chrono::seconds(7));
    Status read = StatusError(*got);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), kind);
    // The text names the status alone; the page "<Error/>" is not copied into it.
    EXPECT_EQ(read.error().text(), fmt::format("HTTP status {}", status));
  }
}

TEST_F(HttpClientTest, RangesGiveTheSinkTheTailWhetherOrNotThePeerHonoursThem) {
  const std::string body = "0123456789abcdefghij";
  for (bool honoured : {true, false}) {
    SCOPED_TRACE(honoured ? "206" : "200");
    server_->RouteReplies("/file", {Reply{.body = body, .ranges = honoured}});
    std::string got;
    Result<Response> reply = Stream(Request{.url = Url("/file"), .rangeFrom = 7}, [&](std::string_view bytes) -> Status {
      got.append(bytes);
      return Ok();
    });
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, honoured ? 206 : 200);
    // Both ways the sink gets "789abcdefghij", 13 of the 20 bytes. With a 206 the peer leaves out
    // the first seven; with a 200 it sends the whole body and the client must drop them before
    // calling the sink.
    EXPECT_EQ(got, body.substr(7));
  }
  // A 206 for another range than asked is not taken as the tail.
  server_->RouteReplies("/wrong", {Reply{.status = 206, .body = "abc", .headers = {{"Content-Range", "bytes 0-2/3"}}}});
  // The reply says it starts at byte 0 though byte 1 was asked for. Added to a copy that already
  // holds byte 0, "abc" would repeat the "a".
  Result<Response> wrong = Stream(Request{.url = Url("/wrong"), .rangeFrom = 1}, [](std::string_view) { return Ok(); });
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().text().find("does not start at byte 1"), std::string::npos) << wrong.error().text();
}

TEST_F(HttpClientTest, ErrorTextsHoldNoSecretInAnyForm) {
  const std::string secret = "s/cr+t k\"y~";
  // In order: the secret as it is; percent-encoded with upper-case and lower-case hex; the same
  // two with + for the space; with the quote backslash-escaped; and with the slash escaped too.
  // Requests list only the first form in their secrets, so the client has to recognise the others
  // itself.
  const std::vector<std::string> forms = {"s/cr+t k\"y~",         "s%2Fcr%2Bt%20k%22y~", "s%2fcr%2bt%20k%22y~",
                                          "s%2Fcr%2Bt+k%22y~",    "s%2fcr%2bt+k%22y~",   "s/cr+t k\\\"y~",
                                          "s\\/cr+t k\\\"y~"};
  for (const std::string& form : forms) {
    server_->RouteReplies("/silent?sig=" + form, {Reply{.delay = 30}});
    server_->Route("/hop?" + form, 302, "", {{"Location", "http://127.0.0.1:1/?sig=" + form}});
  }
  std::vector<Request> requests;
  for (const std::string& form : forms) {
    // The secret in the URL of a request that times out, and in a location
    // a redirect is refused for.
    requests.push_back(Request{.url = Url("/silent?sig=" + form), .totalTimeout = std::chrono::milliseconds(200),
                               .secrets = {secret}});
    // One redirect must be allowed here: with none followed, the 302 would be a successful reply
    // and there would be no error text to check.
    requests.push_back(Request{.url = Url("/hop?" + form), .maxRedirects = 1, .secrets = {secret}});
    requests.push_back(Request{.url = testing::DeadServiceUrl() + "/?" + form, .secrets = {secret}});
  }
  for (const Request& request : requests) {
    SCOPED_TRACE(request.url);
    Result<Response> got = Fetch(request);
    ASSERT_FALSE(got) << got->status;
    // All forms are looked for in each error, not just the one sent, since the client may have
    // re-encoded the URL on its way into the text.
    for (const std::string& form : forms) {
      EXPECT_EQ(got.error().text().find(form), std::string::npos) << form << " in: " << got.error().text();
    }
    // A text that simply left out the URL would pass the loop above; the mark shows that the
    // secret was replaced where it stood.
    EXPECT_NE(got.error().text().find(kRedacted), std::string::npos) << got.error().text();
  }
}

}  // namespace
}  // namespace voltarine::http
