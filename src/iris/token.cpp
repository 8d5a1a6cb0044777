#include "iris/token.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/redact.h"
#include "http/client.h"

namespace voltarine::iris {
namespace {

constexpr std::chrono::milliseconds kConnectTimeout{10'000};
constexpr std::chrono::milliseconds kRequestTimeout{30'000};
constexpr std::size_t kMaxReplyBytes = 256 * 1024;
constexpr std::string_view kScope = "https://servicebus.azure.net/.default";

std::string FormBody(const TokenRequest& request) {
  return fmt::format("grant_type=client_credentials&client_id={}&client_secret={}&scope={}",
                     http::PercentEncoded(request.clientId), http::PercentEncoded(request.secret),
                     http::PercentEncoded(kScope));
}

// Any failure to get a reply, a reply too large to be a token's included,
// is worth trying again.
Result<http::Response> Post(const TokenRequest& request) {
  Result<http::Response> reply = http::Fetch(http::Request{
      .url = request.url,
      .method = "POST",
      .body = FormBody(request),
      .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
      .connectTimeout = kConnectTimeout,
      .totalTimeout = kRequestTimeout,
      .maxBody = kMaxReplyBytes,
      .secrets = {request.secret},
  });
  if (!reply) {
    return Fail(reply.error().Wrap("IRIS token request failed").WithKind(ErrorKind::kLostConnection));
  }
  return reply;
}

// The OAuth error of a refusal ("<error>: <description>"), or nothing when
// the body holds none (a proxy's page, say).
std::optional<std::string> OAuthError(const http::Response& reply) {
  nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object() || !body.contains("error") || !body["error"].is_string()) return std::nullopt;
  std::string text = body["error"].get<std::string>();
  if (body.contains("error_description") && body["error_description"].is_string()) {
    text += ": " + body["error_description"].get<std::string>();
  }
  return text;
}

// expires_in as seconds: a JSON number, or a string holding one, of at
// least one second; a fraction is dropped and a longer lifetime than
// kMaxTokenLifetime is taken as that.
std::optional<std::chrono::seconds> Lifetime(const nlohmann::json& value) {
  double seconds = 0;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (std::isnan(seconds) || seconds < 1) return std::nullopt;
  if (seconds >= static_cast<double>(kMaxTokenLifetime.count())) return kMaxTokenLifetime;
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The token of a 200 reply; what it lacks otherwise.
Result<AccessToken> ReadToken(const http::Response& reply) {
  nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  if (!body.is_object()) return Fail("the reply is not a JSON object");
  if (!body.contains("access_token") || !body["access_token"].is_string() ||
      body["access_token"].get_ref<const std::string&>().empty()) {
    return Fail("the reply holds no access token");
  }
  std::optional<std::chrono::seconds> lifetime = Lifetime(body.value("expires_in", nlohmann::json()));
  if (!lifetime) return Fail("the reply holds no valid expires_in");
  return AccessToken{.token = body["access_token"].get<std::string>(), .lifetime = *lifetime};
}

// A refusal is an OAuth error the endpoint answered the credentials with;
// whatever else a reply is, a later request may get a token.
Result<AccessToken> Classify(const http::Response& reply, std::string_view secret) {
  if (reply.status == 200) {
    Result<AccessToken> token = ReadToken(reply);
    if (token) return token;
    return Fail(ErrorKind::kLostConnection, fmt::format("IRIS token request failed: HTTP status 200 but {}",
                                                        token.error().text()));
  }
  std::optional<std::string> oauth = OAuthError(reply);
  if (oauth && (reply.status == 400 || reply.status == 401)) {
    return Fail(ErrorKind::kConfiguration,
                fmt::format("IRIS refused the client credentials: {}", Redact(*oauth, {secret})));
  }
  std::string why = fmt::format("HTTP status {}", reply.status);
  if (oauth) why += ": " + Redact(*oauth, {secret});
  return Fail(ErrorKind::kLostConnection, fmt::format("IRIS token request failed: {}", why));
}

}  // namespace

Result<AccessToken> FetchToken(const TokenRequest& request) {
  Result<http::Response> reply = Post(request);
  if (!reply) return Fail(reply.error());
  return Classify(*reply, request.secret);
}

std::string TokenUrlOfTenant(std::string_view tenant) {
  return fmt::format("https://login.microsoftonline.com/{}/oauth2/v2.0/token", tenant);
}

std::chrono::seconds RenewalDelay(std::chrono::seconds lifetime) {
  lifetime = std::clamp(lifetime, std::chrono::seconds(0), kMaxTokenLifetime);
  const auto early = lifetime - std::chrono::minutes(5);
  return std::max(std::chrono::seconds(1), std::clamp(early, lifetime / 2, lifetime * 4 / 5));
}

}  // namespace voltarine::iris
