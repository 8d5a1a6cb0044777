// The access token that opens an IRIS queue: an OAuth 2.0 client-credentials
// grant from the tenant's token endpoint (Azure AD), over HTTPS with libcurl.
//
// FetchToken posts grant_type=client_credentials, the client id, the secret
// and the scope "https://servicebus.azure.net/.default" as a form to the
// endpoint and reads the JSON reply: "access_token" and "expires_in"
// (seconds, a number or a numeric string). The TLS peer is checked against
// OpenSSL's default trust (the system's roots, or the file SSL_CERT_FILE
// names). Connect limit 10 s, whole request 30 s; no redirects.
//
// Errors say which side failed and never hold the secret:
// - the endpoint refused the credentials (HTTP 400 or 401 with an OAuth
//   error, such as invalid_client, unauthorized_client or invalid_grant):
//   "IRIS refused the client credentials: <error>: <description>", kind
//   kConfiguration: trying again cannot help;
// - the endpoint could not be reached, timed out, or answered 5xx or 429:
//   "IRIS token request failed: ...", kind kLostConnection: worth trying
//   again later;
// - any other reply (another status, a body without a token): kind
//   kUnspecified, with the status.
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

struct AccessToken {
  std::string token;
  std::chrono::seconds lifetime{0};  // as the endpoint stated it
};

[[nodiscard]] Result<AccessToken> FetchToken(const TokenRequest& request);

// The token endpoint of a tenant:
// https://login.microsoftonline.com/<tenant>/oauth2/v2.0/token.
std::string TokenUrlOfTenant(std::string_view tenant);

// When to renew a token of this lifetime, counted from when it was fetched:
// five minutes before it expires, but never later than four fifths of its
// lifetime (so short-lived tokens are renewed in time too) nor earlier than
// half of it (a token of ten minutes or less is renewed halfway, not again
// and again), and never within a second (a lifetime of 0 or 1 s).
std::chrono::seconds RenewalDelay(std::chrono::seconds lifetime);

}  // namespace voltarine::iris
