#include "http/client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/ascii.h"
#include "core/redact.h"

namespace voltarine::http {
namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// OpenSSL's default trust (SSL_CERT_FILE, SSL_CERT_DIR, the system store),
// loaded into one store that every connection shares: reading a bundle of a
// hundred or more certificates costs tens of milliseconds, which a store per
// connection paid each time. The store is read again when SSL_CERT_FILE or
// SSL_CERT_DIR names another place, or after kTrustReloadAfter (so a process
// that runs for months sees the system's roots updated).
class SharedTrust {
 public:
  // The store for a new connection, with a reference for the caller; null
  // when it cannot be made.
  X509_STORE* Get() {
    const std::string file = Env("SSL_CERT_FILE"), dir = Env("SSL_CERT_DIR");
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    if (store_ == nullptr || file != file_ || dir != dir_ || now - loadedAt_ > kTrustReloadAfter) {
      X509_STORE* fresh = X509_STORE_new();
      if (fresh == nullptr) return nullptr;
      X509_STORE_set_default_paths(fresh);
      if (store_ != nullptr) X509_STORE_free(store_);
      store_ = fresh;
      file_ = file;
      dir_ = dir;
      loadedAt_ = now;
    }
    X509_STORE_up_ref(store_);
    return store_;
  }

 private:
  static constexpr auto kTrustReloadAfter = std::chrono::hours(24);
  static std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  }
  std::mutex mu_;
  X509_STORE* store_ = nullptr;  // kept for the life of the process
  std::string file_, dir_;
  std::chrono::steady_clock::time_point loadedAt_{};
};

// Gives a new connection OpenSSL's default trust, and only that: libcurl's
// own CA bundle is not loaded (CURLOPT_CAINFO and CURLOPT_CAPATH unset).
CURLcode UseDefaultTrust(CURL*, void* sslCtx, void*) {
  static SharedTrust trust;
  X509_STORE* store = trust.Get();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslCtx), store);  // takes the reference
  return CURLE_OK;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool IsSuccess(long status) { return status >= 200 && status < 300; }

// "GET" as error texts spell it: "Get".
std::string Verb(std::string_view method) {
  std::string out;
  for (char c : method) out.push_back(out.empty() ? c : static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  return out;
}

std::string Redacted(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) text = Redact(text, {secret});
  return text;
}

// What one request (one hop of a redirect chain) is doing, as libcurl's
// callbacks see it.
struct Hop {
  const Request* request = nullptr;
  CURL* handle = nullptr;
  const Sink* sink = nullptr;  // null: the body is held
  Response* response = nullptr;
  std::string failurePrefix;   // `<Method> "<url>"`

  enum class Mode { kUnknown, kDrop, kHold, kStream, kErrorBody } mode = Mode::kUnknown;
  std::uint64_t skip = 0;   // bytes of a 200 before the range asked for
  std::uint64_t given = 0;  // bytes held or given to the sink
  std::optional<Error> stop{};  // what ended the transfer from a callback

  Error Failure(ErrorKind kind, std::string_view reason) const {
    return Error(Redacted(fmt::format("{}: {}", failurePrefix, reason), request->secrets), kind);
  }
  Error TooLarge() const { return Failure(ErrorKind::kTooLarge, fmt::format("reply body larger than {} bytes", request->maxBody)); }
};

// The start of a 206's Content-Range ("bytes <start>-<end>/<size>").
std::optional<std::uint64_t> RangeStart(CURL* h) {
  curl_header* header = nullptr;
  if (curl_easy_header(h, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK) return std::nullopt;
  std::string_view value = header->value;
  if (!value.starts_with("bytes ")) return std::nullopt;
  value.remove_prefix(6);
  std::uint64_t start = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), start);
  if (ec != std::errc() || end == value.data() + value.size() || *end != '-') return std::nullopt;
  return start;
}

// Decides, at the first byte of a body, where the body goes; an error when
// it cannot be taken.
std::optional<Error> ChooseMode(Hop& hop) {
  long status = 0;
  curl_easy_getinfo(hop.handle, CURLINFO_RESPONSE_CODE, &status);
  const Request& request = *hop.request;
  if (IsRedirect(status) && request.maxRedirects > 0) {
    hop.mode = Hop::Mode::kDrop;
    return std::nullopt;
  }
  if (hop.sink != nullptr && !IsSuccess(status)) {
    hop.mode = Hop::Mode::kErrorBody;
    return std::nullopt;
  }
  hop.mode = hop.sink != nullptr ? Hop::Mode::kStream : Hop::Mode::kHold;
  if (hop.sink != nullptr && request.rangeFrom && *request.rangeFrom > 0) {
    if (status == 206) {
      std::optional<std::uint64_t> start = RangeStart(hop.handle);
      if (start != request.rangeFrom) {
        return hop.Failure(ErrorKind::kUnspecified,
                           fmt::format("a partial reply that does not start at byte {}", *request.rangeFrom));
      }
    } else if (status == 200) {
      hop.skip = *request.rangeFrom;
    }
  }
  curl_off_t length = -1;
  curl_easy_getinfo(hop.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0 && static_cast<std::uint64_t>(length) > hop.skip &&
      static_cast<std::uint64_t>(length) - hop.skip > request.maxBody) {
    return hop.TooLarge();
  }
  return std::nullopt;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop->mode == Hop::Mode::kUnknown) {
    if (auto refused = ChooseMode(*hop)) {
      hop->stop = std::move(refused);
      return 0;
    }
  }
  std::string_view bytes(data, n);
  switch (hop->mode) {
    case Hop::Mode::kUnknown:
    case Hop::Mode::kDrop:
      return n;
    case Hop::Mode::kErrorBody: {
      std::string& body = hop->response->body;
      body.append(bytes.substr(0, kMaxErrorBody - std::min(kMaxErrorBody, body.size())));
      return n;
    }
    case Hop::Mode::kHold:
    case Hop::Mode::kStream:
      break;
  }
  const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(hop->skip, bytes.size()));
  bytes.remove_prefix(skipped);
  hop->skip -= skipped;
  if (bytes.size() > hop->request->maxBody - hop->given) {
    hop->stop = hop->TooLarge();
    return 0;
  }
  hop->given += bytes.size();
  if (hop->mode == Hop::Mode::kHold) {
    hop->response->body.append(bytes);
  } else if (!bytes.empty()) {
    if (Status taken = (*hop->sink)(bytes); !taken) {
      hop->stop = taken.error();
      return 0;
    }
  }
  return n;
}

// Where a redirect goes when its path is sent decoded: the location as
// libcurl resolved it, its path decoded, its query unchanged.
Result<Url> DecodedTarget(const std::string& location) {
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
  Result<std::string> decoded = DecodeRedirectPath(escaped);
  if (!decoded) return std::unexpected(decoded.error().Wrap(fmt::format("redirect to \"{}\"", location)));
  // No flags: the path goes out as it stands, not escaped again.
  if (curl_url_set(url.get(), CURLUPART_PATH, decoded->c_str(), 0) != CURLUE_OK) {
    return Failf("invalid redirect location \"{}\"", location);
  }
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  return url;
}

// The scheme of a URL in lower case, or empty text when it has none.
std::string SchemeOf(const std::string& url) {
  Url parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  char* scheme = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return {};
  std::string out(scheme);
  curl_free(scheme);
  return out;
}

// The kind of a failure libcurl reports: a URL or scheme it cannot use is
// not a lost connection; anything else on the way to a reply is.
ErrorKind KindOf(CURLcode rc) {
  switch (rc) {
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ErrorKind::kUnspecified;
    default:
      return ErrorKind::kLostConnection;
  }
}

}  // namespace

struct Session::Handle {
  Easy easy;
  char errorText[CURL_ERROR_SIZE] = {};
};

Session::Session(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

Result<Session> Session::Open() {
  GlobalInit();
  auto handle = std::make_unique<Handle>();
  handle->easy.reset(curl_easy_init());
  if (!handle->easy) return Fail("failed to create an HTTP request");
  return Session(std::move(handle));
}

namespace {

// One request and its redirects on a session's handle.
class Exchange {
 public:
  Exchange(CURL* h, char* errorText, const Request& request, const Sink* sink)
      : h_(h), errorText_(errorText), request_(request), sink_(sink), method_(request.method) {}

  Result<Response> Run() {
    const bool plainStart = SchemeOf(request_.url) == "http";
    std::string current = request_.url;
    Url decodedTarget;  // set for a redirect whose path is sent decoded
    for (int redirects = 0;; ++redirects) {
      Response response;
      Hop hop{.request = &request_, .handle = h_, .sink = sink_, .response = &response,
              .failurePrefix = fmt::format("{} \"{}\"", Verb(method_), current)};
      HeaderList headers = SetUp(current, decodedTarget.get(), hop);
      errorText_[0] = '\0';
      CURLcode rc = curl_easy_perform(h_);
      if (hop.stop) return std::unexpected(*hop.stop);
      if (rc != CURLE_OK) return std::unexpected(hop.Failure(KindOf(rc), errorText_[0] != '\0' ? errorText_ : curl_easy_strerror(rc)));
      ReadInfo(response);
      response.url = current;
      char* location = nullptr;
      curl_easy_getinfo(h_, CURLINFO_REDIRECT_URL, &location);
      // A redirect without a location, or when none are followed, is the final reply.
      if (!IsRedirect(response.status) || location == nullptr || request_.maxRedirects == 0) return response;
      std::string next(location);
      if (redirects == request_.maxRedirects) {
        return std::unexpected(Refusal(next, fmt::format("stopped after {} redirects", request_.maxRedirects)));
      }
      const std::string scheme = SchemeOf(next);
      if (scheme != "https" && !(plainStart && scheme == "http")) {
        return std::unexpected(Refusal(current, fmt::format("redirect to \"{}\" refused: not https", next)));
      }
      if (request_.redirectPath == RedirectPath::kDecoded) {
        Result<Url> target = DecodedTarget(next);
        if (!target) return std::unexpected(Error(Redacted(target.error().text(), request_.secrets)));
        decodedTarget = std::move(*target);
      }
      if (response.status == 303 || ((response.status == 301 || response.status == 302) && method_ == "POST")) {
        method_ = "GET";
      }
      current = std::move(next);
    }
  }

 private:
  Error Refusal(const std::string& url, std::string_view reason) const {
    return Error(Redacted(fmt::format("{} \"{}\": {}", Verb(method_), url, reason), request_.secrets));
  }

  HeaderList SetUp(const std::string& url, CURLU* decodedTarget, Hop& hop) {
    curl_easy_reset(h_);  // keeps the connections, the TLS sessions and the DNS cache
    curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errorText_);
    curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h_, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h_, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h_, CURLOPT_SSL_CTX_FUNCTION, UseDefaultTrust);
    curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request_.connectTimeout.count()));
    if (request_.totalTimeout) {
      curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, static_cast<long>(request_.totalTimeout->count()));
    }
    if (request_.stall) {
      curl_easy_setopt(h_, CURLOPT_LOW_SPEED_LIMIT, request_.stall->bytesPerSecond);
      curl_easy_setopt(h_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request_.stall->time.count()));
    }
    if (decodedTarget != nullptr) {
      curl_easy_setopt(h_, CURLOPT_CURLU, decodedTarget);
    } else {
      curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    }
    // A path sent decoded is sent as it stands, dot segments included.
    if (request_.redirectPath == RedirectPath::kDecoded) curl_easy_setopt(h_, CURLOPT_PATH_AS_IS, 1L);
    if (method_ == "POST") {
      curl_easy_setopt(h_, CURLOPT_POSTFIELDS, request_.body.c_str());
      curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
    } else {
      curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    }
    range_ = request_.rangeFrom && *request_.rangeFrom > 0 ? fmt::format("{}-", *request_.rangeFrom) : "";
    if (!range_.empty()) curl_easy_setopt(h_, CURLOPT_RANGE, range_.c_str());
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request_.headers) {
      curl_slist* longer = curl_slist_append(list, fmt::format("{}: {}", name, value).c_str());
      if (longer != nullptr) list = longer;
    }
    HeaderList headers(list);
    if (headers) curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &hop);
    return headers;
  }

  void ReadInfo(Response& response) const {
    curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t length = -1;
    curl_easy_getinfo(h_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) response.contentLength = static_cast<std::uint64_t>(length);
    curl_off_t retryAfter = 0;
    if (curl_easy_getinfo(h_, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0) {
      response.retryAfter = std::chrono::seconds(retryAfter);
    }
  }

  CURL* h_;
  char* errorText_;
  const Request& request_;
  const Sink* sink_;
  std::string method_;
  std::string range_;
};

}  // namespace

Result<Response> Session::Fetch(const Request& request) {
  return Exchange(handle_->easy.get(), handle_->errorText, request, nullptr).Run();
}

Result<Response> Session::Stream(const Request& request, const Sink& sink) {
  return Exchange(handle_->easy.get(), handle_->errorText, request, &sink).Run();
}

Result<Response> Fetch(const Request& request) {
  Result<Session> session = Session::Open();
  if (!session) return std::unexpected(session.error());
  return session->Fetch(request);
}

Result<Response> Stream(const Request& request, const Sink& sink) {
  Result<Session> session = Session::Open();
  if (!session) return std::unexpected(session.error());
  return session->Stream(request, sink);
}

Status StatusError(const Response& response) {
  const long status = response.status;
  if (IsSuccess(status)) return Ok();
  ErrorKind kind = ErrorKind::kUnspecified;
  if (status >= 500 || status == 408 || status == 429) kind = ErrorKind::kLostConnection;
  if (status == 404) kind = ErrorKind::kNotFound;
  return Failf(kind, "HTTP status {}", status);
}

std::string PercentEncoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsAsciiDigit(c) ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::string> DecodeRedirectPath(std::string_view escapedPath) {
  std::string out;
  out.reserve(escapedPath.size());
  for (std::size_t i = 0; i < escapedPath.size(); ++i) {
    char c = escapedPath[i];
    if (c == '%') {
      int hi = i + 2 < escapedPath.size() ? HexDigitValue(escapedPath[i + 1]) : -1;
      int lo = i + 2 < escapedPath.size() ? HexDigitValue(escapedPath[i + 2]) : -1;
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

}  // namespace voltarine::http
