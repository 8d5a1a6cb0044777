#include "updates/http_client.h"

#include <memory>
#include <mutex>
#include <optional>

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

namespace voltarine::updates {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kQueryTimeoutMs = 60'000;
constexpr long kLowSpeedBytesPerSecond = 100;
constexpr long kLowSpeedSeconds = 60;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds OpenSSL's default trust (SSL_CERT_FILE, SSL_CERT_DIR, the system store).
CURLcode UseDefaultTrust(CURL*, void* sslCtx, void*) {
  SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(sslCtx));
  return CURLE_OK;
}

struct Transfer {
  Easy handle;
  char errorText[CURL_ERROR_SIZE] = {};
};

Result<std::unique_ptr<Transfer>> NewTransfer() {
  GlobalInit();
  auto t = std::make_unique<Transfer>();
  t->handle.reset(curl_easy_init());
  if (!t->handle) return Fail("failed to create an HTTP request");
  CURL* h = t->handle.get();
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t->errorText);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, UseDefaultTrust);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  return t;
}

Error TransportError(const Transfer& t, const std::string& url, CURLcode rc) {
  std::string reason = t.errorText[0] != '\0' ? t.errorText : curl_easy_strerror(rc);
  return Error(fmt::format("Get \"{}\": {}", url, reason));
}

long ResponseStatus(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where a redirect goes under the download's rule: the location as curl
// resolved it, with its path decoded and its query unchanged.
Result<Url> RedirectTarget(const std::string& location) {
  Url url(curl_url());
  if (!url) return Fail("failed to create a URL");
  if (curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return Failf("invalid redirect location \"{}\"", location);
  }
  char* rawPath = nullptr;
  if (curl_url_get(url.get(), CURLUPART_PATH, &rawPath, 0) != CURLUE_OK) {
    return Failf("invalid redirect location \"{}\"", location);
  }
  std::string escaped(rawPath);
  curl_free(rawPath);
  auto decoded = DecodeRedirectPath(escaped);
  if (!decoded) return std::unexpected(decoded.error().Wrap(fmt::format("redirect to \"{}\"", location)));
  // No flags: the path goes out as it stands, not escaped again.
  if (curl_url_set(url.get(), CURLUPART_PATH, decoded->c_str(), 0) != CURLUE_OK) {
    return Failf("invalid redirect location \"{}\"", location);
  }
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return url;
}

}  // namespace

Result<std::string> DecodeRedirectPath(std::string_view escapedPath) {
  std::string out;
  out.reserve(escapedPath.size());
  for (std::size_t i = 0; i < escapedPath.size(); ++i) {
    char c = escapedPath[i];
    if (c == '%') {
      int hi = i + 2 < escapedPath.size() ? HexValue(escapedPath[i + 1]) : -1;
      int lo = i + 2 < escapedPath.size() ? HexValue(escapedPath[i + 2]) : -1;
      if (hi < 0 || lo < 0) return Failf("invalid escape in path \"{}\"", escapedPath);
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f || c == '#') {
      return Failf("the decoded path of \"{}\" cannot be sent in a request", escapedPath);
    }
    out.push_back(c);
  }
  return out;
}

Result<HttpReply> HttpGet(const std::string& url, std::size_t maxBody) {
  auto transfer = NewTransfer();
  if (!transfer) return std::unexpected(transfer.error());
  CURL* h = (*transfer)->handle.get();
  struct Sink {
    std::string body;
    std::size_t max;
    bool tooLarge = false;
  } sink{{}, maxBody};
  auto write = +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
    auto* s = static_cast<Sink*>(user);
    std::size_t n = size * count;
    if (s->body.size() + n > s->max) {
      s->tooLarge = true;
      return 0;
    }
    s->body.append(data, n);
    return n;
  };
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kQueryTimeoutMs);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  if (sink.tooLarge) return Failf("Get \"{}\": reply body larger than {} bytes", url, maxBody);
  if (rc != CURLE_OK) return std::unexpected(TransportError(**transfer, url, rc));
  return HttpReply{ResponseStatus(h), std::move(sink.body)};
}

Result<long> HttpDownload(const std::string& url, const HttpSink& sink) {
  std::string current = url;
  Url target;  // set for redirected requests
  for (long redirects = 0;; ++redirects) {
    auto transfer = NewTransfer();
    if (!transfer) return std::unexpected(transfer.error());
    CURL* h = (*transfer)->handle.get();
    struct Context {
      CURL* handle;
      const HttpSink* sink;
      std::optional<Error> sinkError;
    } context{h, &sink, std::nullopt};
    auto write = +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
      auto* c = static_cast<Context*>(user);
      std::size_t n = size * count;
      if (ResponseStatus(c->handle) != 200) return n;  // redirect and error bodies are dropped
      if (auto st = (*c->sink)(std::string_view(data, n)); !st) {
        c->sinkError = st.error();
        return 0;
      }
      return n;
    };
    if (target) {
      curl_easy_setopt(h, CURLOPT_CURLU, target.get());
    } else {
      curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    }
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, kLowSpeedBytesPerSecond);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &context);
    CURLcode rc = curl_easy_perform(h);
    if (context.sinkError) return std::unexpected(*context.sinkError);
    if (rc != CURLE_OK) return std::unexpected(TransportError(**transfer, current, rc));
    long status = ResponseStatus(h);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // A redirect without a location is the final reply.
    if (!IsRedirect(status) || location == nullptr) return status;
    std::string next(location);
    if (redirects == kMaxRedirects) {
      return Failf("Get \"{}\": stopped after {} redirects", next, kMaxRedirects);
    }
    auto resolved = RedirectTarget(next);
    if (!resolved) return std::unexpected(resolved.error());
    transfer->reset();  // the handle refers to the old target
    target = std::move(*resolved);
    current = std::move(next);
  }
}

}  // namespace voltarine::updates
