// The access token that opens an IRIS queue: an OAuth 2.0 client-credentials
// grant from the tenant's token endpoint (Azure AD), over HTTPS with the program's HTTP client (http/).
//
// FetchToken posts grant_type=client_credentials, the client id, the secret
// and the scope "https://servicebus.azure.net/.default" as a form to the
// endpoint and reads the JSON reply: "access_token" and "expires_in"
// (seconds, a number or a numeric string). The TLS peer is checked against
// OpenSSL's default trust (the system's roots, or the file SSL_CERT_FILE
// names). Connect limit 10 s, whole request 30 s; no redirects.
//
// The lifetime is taken as a whole number of seconds (a fraction is dropped)
// and at most kMaxTokenLifetime: a longer one is taken as that, so a reply
// of 2e10 or 2^63-1 seconds neither overflows the renewal arithmetic nor
// postpones the renewal for good.
//
// Errors say which side failed and never hold the secret (in any form:
// see core/redact.h):
// - the endpoint refused the credentials (HTTP 400 or 401 with an OAuth
//   error in a JSON body, such as invalid_client, unauthorized_client or
//   invalid_grant): "IRIS refused the client credentials: <error>:
//   <description>", kind kConfiguration: trying again cannot help;
// - anything else that is not a token is worth trying again later, kind
//   kLostConnection, "IRIS token request failed: ...": the endpoint could
//   not be reached or timed out; it answered another status (5xx, 429, a
//   proxy's 404 or 403, a 400 without an OAuth error); or its 200 reply
//   holds no usable token (not JSON, as a proxy's page; no access_token; an
//   expires_in that is missing, not a number, or under one second).
//
// Any thread; each call has its own handles.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"

namespace voltarine::iris {

struct TokenRequest {
  std::string url;  // the whole token endpoint URL
  std::string clientId;
  std::string secret;
};

// The longest lifetime a token is taken to have (Azure AD's tokens live an
// hour; none lives longer than a day).
inline constexpr std::chrono::seconds kMaxTokenLifetime = std::chrono::hours(24);

struct AccessToken {
  std::string token;
  std::chrono::seconds lifetime{0};  // as the endpoint stated it, 1 s to kMaxTokenLifetime
};

[[nodiscard]] Result<AccessToken> FetchToken(const TokenRequest& request);

// The token endpoint of a tenant:
// https://login.microsoftonline.com/<tenant>/oauth2/v2.0/token.
std::string TokenUrlOfTenant(std::string_view tenant);

// When to renew a token of this lifetime, counted from when it was fetched:
// five minutes before it expires, but never later than four fifths of its
// lifetime (so short-lived tokens are renewed in time too) nor earlier than
// half of it (a token of ten minutes or less is renewed halfway, not again
// and again), and never within a second (a lifetime of 0 or 1 s). A lifetime
// past kMaxTokenLifetime counts as that.
std::chrono::seconds RenewalDelay(std::chrono::seconds lifetime);

}  // namespace voltarine::iris
