// voltarine_stomp_send: publishes files as messages to a STOMP destination
// over TLS, the way the BMRS push service delivers them to Voltarine. Used by
// the end-to-end tests, the benchmark and the demo.
//
//   voltarine_stomp_send --key KEY [--host localhost] [--port 61613]
//       [--destination /topic/bmrsTopic] [--header name:value]... [--persistent]
//       [--content-length] [--repeat N] FILE...
//
// Each file becomes one SEND frame (in the order given, each repeated N
// times); the last one asks for a receipt, and the tool exits 0 only once the
// broker has confirmed it (frames are processed in order, so all have
// arrived). Trust for the broker's certificate comes from OpenSSL's default
// paths (SSL_CERT_FILE).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "bmrs/stomp_publisher.h"
#include "bmrs/transport.h"

using namespace voltarine;
using namespace voltarine::bmrs;

namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("cannot open {}", path);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Failf("cannot read {}", path);
  return out.str();
}

int Die(const std::string& text) {
  std::fprintf(stderr, "voltarine_stomp_send: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Publishes files as STOMP messages over TLS"};
  std::string host = "localhost", key, destination = "/topic/bmrsTopic", clientId;
  std::uint16_t port = 61613;
  std::vector<std::string> headerArgs, files;
  bool persistent = false, contentLength = false;
  int repeat = 1;
  app.add_option("--host", host, "broker host name");
  app.add_option("--port", port, "broker STOMP+TLS port");
  app.add_option("--key", key, "scripting key (login and passcode)")->required();
  app.add_option("--destination", destination, "destination of the messages");
  app.add_option("--header", headerArgs, "extra header name:value (repeatable)");
  app.add_flag("--persistent", persistent, "send with persistent:true");
  app.add_flag("--content-length", contentLength, "send a content-length header");
  app.add_option("--client-id", clientId, "client-id header of the CONNECT frame");
  app.add_option("--repeat", repeat, "send each file this many times")->check(CLI::PositiveNumber);
  app.add_option("files", files, "files whose contents become message bodies")->required();
  CLI11_PARSE(app, argc, argv);

  Headers extra;
  for (const auto& h : headerArgs) {
    auto colon = h.find(':');
    if (colon == std::string::npos || colon == 0) return Die("--header wants name:value, got " + h);
    extra.emplace_back(h.substr(0, colon), h.substr(colon + 1));
  }
  if (persistent) extra.emplace_back("persistent", "true");

  std::vector<std::string> bodies;
  for (const auto& f : files) {
    auto body = ReadFile(f);
    if (!body) return Die(body.error().text());
    if (!contentLength && body->find('\0') != std::string::npos) {
      return Die(f + " holds a NUL byte: use --content-length");
    }
    bodies.push_back(std::move(*body));
  }

  auto tls = TlsConnection::Dial(host, port);
  if (!tls) return Die(tls.error().text());
  voltarine::testing::StompPublisher::Options options;
  options.host = (*tls)->RemoteAddress().empty() ? "default" : (*tls)->RemoteAddress();
  options.login = key;
  options.passcode = key;
  if (!clientId.empty()) options.extraHeaders.emplace_back("client-id", clientId);
  auto stomp = voltarine::testing::StompPublisher::Connect(*tls, options);
  if (!stomp) return Die(stomp.error().text());

  const std::size_t total = bodies.size() * static_cast<std::size_t>(repeat);
  std::size_t sent = 0;
  for (int r = 0; r < repeat; ++r) {
    for (const auto& body : bodies) {
      Frame frame{"SEND", {{"destination", destination}}, body};
      for (const auto& h : extra) frame.headers.push_back(h);
      if (contentLength) frame.headers.emplace_back("content-length", std::to_string(body.size()));
      bool last = ++sent == total;
      auto s = (*stomp)->Send(std::move(frame), last ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(0));
      if (!s) return Die(s.error().text());
    }
  }
  auto s = (*stomp)->Disconnect();
  if (!s) return Die("disconnect: " + s.error().text());
  return 0;
}
