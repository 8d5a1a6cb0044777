// Test support: the scripted application service (update_server.py, also
// the scripted peer of the HTTP client's tests) on a loopback port picked by
// the system, and a loopback port with nothing
// listening (the service down).
#pragma once

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/services.h"

#ifndef UPDATE_SERVER_SCRIPT
#error "UPDATE_SERVER_SCRIPT must name tests/updates/update_server.py"
#endif

namespace voltarine::testing {

class UpdateServer {
 public:
  // Plain HTTP, or HTTPS with the given certificate chain and key.
  explicit UpdateServer(const std::string& certFile = "", const std::string& keyFile = "") : tls_(!certFile.empty()) {
    routesFile_ = (dir_.path() / "routes.json").string();
    logFile_ = (dir_.path() / "requests.log").string();
    Save();
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (tls_) {
        execl("/usr/bin/python3", "python3", UPDATE_SERVER_SCRIPT, routesFile_.c_str(), logFile_.c_str(),
              certFile.c_str(), keyFile.c_str(), static_cast<char*>(nullptr));
      } else {
        execl("/usr/bin/python3", "python3", UPDATE_SERVER_SCRIPT, routesFile_.c_str(), logFile_.c_str(),
              static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    port_ = line.empty() ? 0 : std::stoi(line);
  }
  ~UpdateServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  bool ready() const { return port_ > 0; }
  std::string BaseUrl() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_); }

  // One scripted reply (update_server.py says what each field does).
  struct Reply {
    int status = 200;
    std::string body{};
    std::map<std::string, std::string> headers{};
    int repeat = 1;                     // the body sent that many times over
    double delay = 0;                   // seconds before answering
    std::optional<std::size_t> cut{};   // bytes of the body sent before the connection closes
    bool unsized = false;               // no Content-Length: the body ends at the close
    bool ranges = false;                // honours "Range: bytes=<n>-" with a 206
  };

  // Answers the raw request target with status, body and headers.
  void Route(const std::string& target, int status, const std::string& body,
             std::map<std::string, std::string> headers = {}) {
    routes_[target] = Json(Reply{.status = status, .body = body, .headers = std::move(headers)});
    Save();
  }

  // Answers the raw request target with these replies in turn, the last one
  // again and again.
  void RouteReplies(const std::string& target, const std::vector<Reply>& replies) {
    nlohmann::json list = nlohmann::json::array();
    for (const Reply& reply : replies) list.push_back(Json(reply));
    routes_[target] = list;
    Save();
  }

  // The raw request targets received so far, in order.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::ifstream in(logFile_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  static nlohmann::json Json(const Reply& reply) {
    // The script sends the body's code points as bytes (latin-1), so any
    // byte string travels through the JSON routes file.
    std::string latin1;
    for (unsigned char b : reply.body) {
      if (b < 0x80) {
        latin1.push_back(static_cast<char>(b));
      } else {
        latin1.push_back(static_cast<char>(0xC0 | (b >> 6)));
        latin1.push_back(static_cast<char>(0x80 | (b & 0x3F)));
      }
    }
    nlohmann::json out = {{"status", reply.status}, {"body", latin1}, {"headers", reply.headers}};
    if (reply.repeat != 1) out["repeat"] = reply.repeat;
    if (reply.delay > 0) out["delay"] = reply.delay;
    if (reply.cut) out["cut"] = *reply.cut;
    if (reply.unsized) out["unsized"] = true;
    if (reply.ranges) out["ranges"] = true;
    return out;
  }

  void Save() {
    std::ofstream out(routesFile_ + ".tmp");
    out << routes_.dump();
    out.close();
    std::rename((routesFile_ + ".tmp").c_str(), routesFile_.c_str());
  }

  TempDir dir_;
  bool tls_ = false;
  std::string routesFile_, logFile_;
  nlohmann::json routes_ = nlohmann::json::object();
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback address where nothing listens: a port the system handed out and
// that was closed again.
inline std::string DeadServiceUrl() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

// The platform query this build must send.
#if defined(__x86_64__) && defined(__linux__)
inline const char* kPlatformQuery = "architecture=amd64&operating_system=linux";
#elif defined(__aarch64__) && defined(__linux__)
inline const char* kPlatformQuery = "architecture=arm64&operating_system=linux";
#else
#error "add this platform's query"
#endif

// Routes of the latest-version query and the download for product.
inline std::string QueryTarget(const std::string& product) {
  return "/product/versions/" + product + "/view-latest/?" + kPlatformQuery;
}
inline std::string DownloadTarget(const std::string& product) {
  return "/product/versions/" + product + "/download-latest/?" + kPlatformQuery;
}

// A test with the scripted service running and a folder of its own as the
// working directory (where downloads land); the previous one is restored.
class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    ASSERT_TRUE(server.ready());
    previous = std::filesystem::current_path();
    std::filesystem::current_path(cwd.path());
  }
  void TearDown() override { std::filesystem::current_path(previous); }

  UpdateServer server;
  TempDir cwd;
  std::filesystem::path previous;
};

}  // namespace voltarine::testing
