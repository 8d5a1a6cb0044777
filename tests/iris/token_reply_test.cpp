// What FetchToken makes of each reply a token endpoint (or a proxy in front of
// it) may give, from a scripted HTTP server on loopback: a token with its
// lifetime taken within bounds, a refusal of the credentials (the program
// ends), or a failure worth trying again (the connection's back-off retries
// it); and no error shows the secret, in whatever form the reply echoes it.
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "iris/token.h"
#include "updates/update_server.h"

namespace voltarine::iris {
namespace {

using std::chrono::seconds;

constexpr std::string_view kTarget = "/tenant/oauth2/v2.0/token";
constexpr std::string_view kSecret = "a+b/c d\"e~";

// The secret as replies echo it, written out by hand.
const std::vector<std::string> kSecretForms = {
    "a+b/c d\"e~",          // as it is
    "a%2Bb%2Fc%20d%22e~",   // URL, upper-case hex
    "a%2bb%2fc%20d%22e~",   // URL, lower-case hex
    "a%2Bb%2Fc+d%22e~",     // form (as the request sent it)
    "a%2bb%2fc+d%22e~",     // form, lower-case hex
    "a+b/c d\\\"e~",        // inside a JSON string
    "a+b\\/c d\\\"e~",      // inside a JSON string, "/" escaped
};

// An OAuth error reply whose description echoes the request with the secret
// in every form above.
std::string EchoingError(std::string_view error) {
  std::string description = "AADSTS7000215: Invalid client secret provided. Request:";
  for (const auto& form : kSecretForms) description += " client_secret=" + form;
  return nlohmann::json{{"error", error}, {"error_description", description}}.dump();
}

std::string Token(const std::string& expiresIn) {
  return R"({"token_type":"Bearer","access_token":"eyJ0.eyJ1.c2ln","expires_in":)" + expiresIn + "}";
}

enum class Outcome { kToken, kRefusal, kRetry };

struct Case {
  const char* what;
  int status;
  std::string body;
  Outcome outcome;
  seconds lifetime{0};  // of a token
};

class TokenReplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ASSERT_TRUE(server.ready());
  }
  testing::UpdateServer server;
};

TEST_F(TokenReplyTest, EachReplyIsATokenARefusalOrWorthRetrying) {
  const seconds longest = std::chrono::hours(24);  // the longest lifetime a token is taken to have
  const Case cases[] = {
      {"IRIS's reply", 200, Token("3599"), Outcome::kToken, seconds(3599)},
      {"lifetime as a string", 200, Token(R"("3599")"), Outcome::kToken, seconds(3599)},
      {"lifetime with a fraction", 200, Token("3599.7"), Outcome::kToken, seconds(3599)},
      {"fraction in a string", 200, Token(R"("3599.7")"), Outcome::kToken, seconds(3599)},
      {"a day", 200, Token("86400"), Outcome::kToken, longest},
      {"2e10 s", 200, Token("2e10"), Outcome::kToken, longest},
      {"2^63-1 s", 200, Token("9223372036854775807"), Outcome::kToken, longest},
      {"2^64-1 s", 200, Token("18446744073709551615"), Outcome::kToken, longest},
      {"2^63 s in a string", 200, Token(R"("9223372036854775808")"), Outcome::kToken, longest},
      {"1e300 s", 200, Token("1e300"), Outcome::kToken, longest},
      // Past what a double holds: the JSON reader takes the reply for no JSON.
      {"1e400 s", 200, Token("1e400"), Outcome::kRetry},
      {"negative lifetime", 200, Token("-3599"), Outcome::kRetry},
      {"negative 2^63", 200, Token("-9223372036854775808"), Outcome::kRetry},
      {"zero lifetime", 200, Token("0"), Outcome::kRetry},
      {"half a second", 200, Token("0.5"), Outcome::kRetry},
      {"lifetime not a number", 200, Token(R"("an hour")"), Outcome::kRetry},
      {"lifetime missing", 200, R"({"access_token":"eyJ0.eyJ1.c2ln"})", Outcome::kRetry},
      {"no access token", 200, R"({"expires_in":3599})", Outcome::kRetry},
      {"a proxy's page with 200", 200, "<html><body>Please sign in to the proxy</body></html>", Outcome::kRetry},
      {"empty 200", 200, "", Outcome::kRetry},
      {"HTML 502", 502, "<html><head><title>502 Bad Gateway</title></head></html>", Outcome::kRetry},
      {"503 with an OAuth error", 503, EchoingError("temporarily_unavailable"), Outcome::kRetry},
      {"429", 429, R"({"error":"too_many_requests"})", Outcome::kRetry},
      {"a proxy's 404", 404, "<html>Not Found</html>", Outcome::kRetry},
      {"a proxy's 403", 403, "<html>Forbidden</html>", Outcome::kRetry},
      {"a proxy's 400 page", 400, "<html>Bad Request</html>", Outcome::kRetry},
      {"invalid_client echoing the secret", 401, EchoingError("invalid_client"), Outcome::kRefusal},
      {"invalid_request echoing the secret", 400, EchoingError("invalid_request"), Outcome::kRefusal},
  };
  const std::string url = server.BaseUrl() + std::string(kTarget);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.Route(std::string(kTarget), c.status, c.body, {{"Content-Type", "application/json"}});
    Result<AccessToken> token =
        FetchToken(TokenRequest{.url = url, .clientId = "client", .secret = std::string(kSecret)});
    if (c.outcome == Outcome::kToken) {
      ASSERT_TRUE(token) << token.error().text();
      EXPECT_EQ(token->token, "eyJ0.eyJ1.c2ln");
      EXPECT_EQ(token->lifetime, c.lifetime);
      continue;
    }
    ASSERT_FALSE(token) << "a token of " << token->lifetime.count() << " s";
    const std::string& text = token.error().text();
    if (c.outcome == Outcome::kRefusal) {
      EXPECT_EQ(token.error().kind(), ErrorKind::kConfiguration) << text;
      EXPECT_TRUE(text.starts_with("IRIS refused the client credentials: invalid_")) << text;
      EXPECT_NE(text.find("AADSTS7000215"), std::string::npos) << text;
    } else {
      EXPECT_EQ(token.error().kind(), ErrorKind::kLostConnection) << text;
      EXPECT_TRUE(text.starts_with("IRIS token request failed: ")) << text;
    }
    for (const auto& form : kSecretForms) EXPECT_EQ(text.find(form), std::string::npos) << form << " in: " << text;
  }
}

}  // namespace
}  // namespace voltarine::iris
