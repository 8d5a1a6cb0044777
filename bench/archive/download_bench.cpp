// The download side of a backfill alone: the archive's listing (Find Blobs
// by Tags over a window, as the backfill asks) and every listed file
// downloaded through DownloadPool, as the backfill does, with nothing
// stored. Prints the files, the wall time and this process's CPU (user and
// system, from getrusage), so that a run's CPU per file can be set beside
// the server's and the loader's (bench/archive/archive_bench.py --split).
//
//   archive_download_bench <archive url> <from> <before> [downloads]
//
// The archive's certificate is trusted as the program trusts it
// (SSL_CERT_FILE).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "archive/archive_client.h"
#include "archive/download_pool.h"

namespace {

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  using namespace voltarine::archive;
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <archive url> <from> <before> [downloads]\n", argv[0]);
    return 2;
  }
  ArchiveOptions options{.url = argv[1]};
  const UploadWindow window{.from = argv[2], .before = argv[3]};
  const int downloads = argc > 4 ? std::atoi(argv[4]) : 4;
  std::stop_source stop;
  const auto began = std::chrono::steady_clock::now();
  voltarine::Result<ArchiveClient> lister = ArchiveClient::Open(options, stop.get_token());
  auto pool = DownloadPool::Start(options, downloads, stop.get_token());
  if (!lister || !pool) {
    std::fprintf(stderr, "cannot start: %s\n", (!lister ? lister.error() : pool.error()).text().c_str());
    return 1;
  }
  std::uint64_t files = 0, bytes = 0, failed = 0;
  // The listing on this thread, the reading on another, as the backfill has them.
  std::jthread reader([&] {
    while (std::optional<Download> d = (*pool)->Next()) {
      if (!d->body) {
        ++failed;
        continue;
      }
      ++files;
      bytes += d->body->size();
    }
  });
  std::string marker;
  std::uint64_t listed = 0;
  do {
    voltarine::Result<ListingPage> page = lister->FindBlobs(window, "", marker);
    if (!page) {
      std::fprintf(stderr, "listing: %s\n", page.error().text().c_str());
      return 1;
    }
    for (BlobEntry& blob : page->blobs) {
      ++listed;
      (*pool)->Submit(std::move(blob));
    }
    marker = std::move(page->nextMarker);
  } while (!marker.empty());
  (*pool)->Close();
  reader.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double user = Seconds(usage.ru_utime), system = Seconds(usage.ru_stime);
  fmt::print("result files {} bytes {} failed {} listed {} wall {:.3f} user {:.3f} system {:.3f} "
             "files_per_s {:.0f} cpu_us_per_file {:.1f}\n",
             files, bytes, failed, listed, wall, user, system, static_cast<double>(files) / wall,
             files > 0 ? (user + system) / static_cast<double>(files) * 1e6 : 0.0);
  return failed == 0 && files == listed ? 0 : 1;
}
