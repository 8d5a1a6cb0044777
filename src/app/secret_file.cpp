#include "app/secret_file.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace voltarine::app {
namespace {

// A secret is one line; anything longer than this is not one.
constexpr std::size_t kMaxSecretFile = 64 * 1024;

// Closes the descriptor on every way out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> ReadSecretFile(const std::string& path) {
  FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return Failf(ErrorKind::kConfiguration, "cannot open {}: {}", path, std::strerror(errno));
  // The checks look at the file that was opened, not at whatever the path
  // names by then.
  struct stat st {};
  if (::fstat(file.fd, &st) != 0)
    return Failf(ErrorKind::kConfiguration, "cannot read {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failf(ErrorKind::kConfiguration, "{} is not a regular file", path);
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    return Failf(ErrorKind::kConfiguration,
                 "{} is accessible by group or others (mode {:04o}): make it readable by its owner only "
                 "(chmod 600 {})",
                 path, st.st_mode & 07777, path);
  }
  std::string content;
  char buffer[4096];
  while (content.size() <= kMaxSecretFile) {
    ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf(ErrorKind::kConfiguration, "cannot read {}: {}", path, std::strerror(errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.find('\n') != std::string::npos) break;
  }
  std::size_t end = content.find('\n');
  if (end == std::string::npos && content.size() > kMaxSecretFile) {
    return Failf(ErrorKind::kConfiguration, "{} has no line end in its first {} bytes", path, kMaxSecretFile);
  }
  content.resize(end == std::string::npos ? content.size() : end);
  if (!content.empty() && content.back() == '\r') content.pop_back();
  return content;
}

}  // namespace voltarine::app
