// The process_* metrics, read from /proc: each follows what the test does to
// its own process (files opened, memory touched, CPU burnt, the open-files
// limit lowered), and the registry renders all six under their standard names.
#include "core/process_metrics.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

#include <gtest/gtest.h>

namespace voltarine::metrics {
namespace {

ProcessSample Sample() {
  auto sample = ReadProcessSample();
  EXPECT_TRUE(sample.has_value()) << sample.error().text();
  return sample.value_or(ProcessSample{});
}

TEST(ProcessMetrics, OpenFilesAreCounted) {
  const double before = Sample().openFds;
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(Sample().openFds, before + 5);
  for (int fd : fds) close(fd);
  EXPECT_EQ(Sample().openFds, before);
}

TEST(ProcessMetrics, MaxFdsIsTheSoftLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lower = saved;
  lower.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
  const double seen = Sample().maxFds;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(seen, 1000);
}

TEST(ProcessMetrics, MemoryTouchedIsResident) {
  const ProcessSample before = Sample();
  constexpr std::size_t kBytes = 64 << 20;
  std::vector<char> block(kBytes);
  std::memset(block.data(), 1, block.size());
  const ProcessSample after = Sample();
  EXPECT_GE(after.residentBytes - before.residentBytes, kBytes * 0.9);
  EXPECT_GE(after.virtualBytes - before.virtualBytes, kBytes * 0.9);
  EXPECT_GE(after.virtualBytes, after.residentBytes);
  EXPECT_NE(block[kBytes - 1], 0);
}

TEST(ProcessMetrics, CpuTimeGrowsWhileBusy) {
  const double before = Sample().cpuSeconds;
  // Busy until the kernel has charged this process a tenth of a second more
  // (its clock ticks are 10 ms), or the deadline passes.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  volatile std::uint64_t spin = 0;
  while (Sample().cpuSeconds < before + 0.1 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 1'000'000; ++i) spin = spin + 1;
  }
  EXPECT_GE(Sample().cpuSeconds, before + 0.1);
}

TEST(ProcessMetrics, StartTimeIsThisProcessStart) {
  // A child started now has a start time of now; this process started
  // before it, and after the machine booted.
  const double now = static_cast<double>(std::time(nullptr));
  const double start = Sample().startTimeSeconds;
  EXPECT_LE(start, now + 1);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const double childStart = ReadProcessSample().value_or(ProcessSample{}).startTimeSeconds;
    (void)!write(pipeFds[1], &childStart, sizeof childStart);
    _exit(0);
  }
  double childStart = 0;
  ASSERT_EQ(read(pipeFds[0], &childStart, sizeof childStart), static_cast<ssize_t>(sizeof childStart));
  close(pipeFds[0]);
  close(pipeFds[1]);
  EXPECT_NEAR(childStart, now, 2);
  EXPECT_LE(start, childStart);
}

TEST(ProcessMetrics, RenderedUnderTheStandardNames) {
  Registry registry;
  AddProcessMetrics(registry);
  const std::string text = registry.Render();
  for (const char* line : {"# TYPE process_cpu_seconds_total counter\n", "# TYPE process_resident_memory_bytes gauge\n",
                           "# TYPE process_virtual_memory_bytes gauge\n", "# TYPE process_open_fds gauge\n",
                           "# TYPE process_max_fds gauge\n", "# TYPE process_start_time_seconds gauge\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  EXPECT_EQ(text.find("NaN"), std::string::npos) << text;
}

}  // namespace
}  // namespace voltarine::metrics
