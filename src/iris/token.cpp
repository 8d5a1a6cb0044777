#include "iris/token.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "core/redact.h"

namespace voltarine::iris {
namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr long kRequestTimeoutMs = 30'000;
constexpr std::size_t kMaxReplyBytes = 256 * 1024;
constexpr std::string_view kScope = "https://servicebus.azure.net/.default";

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURLcode UseDefaultTrust(CURL*, void* sslCtx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslCtx));
  return CURLE_OK;
}

size_t KeepReply(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<std::string*>(user);
  const size_t n = size * count;
  if (reply->size() + n > kMaxReplyBytes) return 0;  // ends the transfer
  reply->append(data, n);
  return n;
}

std::string Escaped(CURL* h, std::string_view text) {
  char* escaped = curl_easy_escape(h, text.data(), static_cast<int>(text.size()));
  std::string out = escaped ? escaped : "";
  curl_free(escaped);
  return out;
}

std::string FormBody(CURL* h, const TokenRequest& request) {
  return fmt::format("grant_type=client_credentials&client_id={}&client_secret={}&scope={}",
                     Escaped(h, request.clientId), Escaped(h, request.secret), Escaped(h, kScope));
}

struct Reply {
  long status = 0;
  std::string body;
};

Result<Reply> Post(const TokenRequest& request) {
  GlobalInit();
  Easy handle(curl_easy_init());
  if (!handle) return Fail("failed to create an HTTP request");
  CURL* h = handle.get();
  char errorText[CURL_ERROR_SIZE] = {};
  const std::string form = FormBody(h, request);
  Reply reply;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, UseDefaultTrust);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, KeepReply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string reason = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
    return Fail(ErrorKind::kLostConnection, fmt::format("IRIS token request failed: POST \"{}\": {}", request.url,
                                                        Redact(reason, {request.secret})));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// The OAuth error of a refusal ("<error>: <description>"), or nothing when
// the body holds none (a proxy's page, say).
std::optional<std::string> OAuthError(const Reply& reply) {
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
Result<AccessToken> ReadToken(const Reply& reply) {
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
Result<AccessToken> Classify(const Reply& reply, std::string_view secret) {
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
  Result<Reply> reply = Post(request);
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
