// The process's own metrics under the names every Prometheus client uses
// (process_cpu_seconds_total, process_resident_memory_bytes, ...), read from
// /proc/self when a scrape renders them, so they cost nothing in between.
//
// ReadProcessSample reads them once; AddProcessMetrics adds one readout per
// metric to a registry (each reads the sample afresh; a sample that cannot
// be read renders as NaN, which the exposition allows).
//
// Threads: both may run on any thread; nothing here keeps state.
#pragma once

#include "core/metrics.h"
#include "core/result.h"

namespace voltarine::metrics {

struct ProcessSample {
  double cpuSeconds = 0;        // user and system time, all threads
  double residentBytes = 0;
  double virtualBytes = 0;
  double openFds = 0;           // entries of /proc/self/fd
  double maxFds = 0;            // the soft limit on open files
  double startTimeSeconds = 0;  // Unix time the process started
};

// From /proc/self/stat, /proc/stat (boot time), /proc/self/fd and the
// open-files limit; an error names the file that could not be read.
[[nodiscard]] Result<ProcessSample> ReadProcessSample();

// The six process_* metrics, in the order of ProcessSample.
void AddProcessMetrics(Registry& registry);

}  // namespace voltarine::metrics
