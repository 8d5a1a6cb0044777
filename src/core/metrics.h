// Metrics in the Prometheus text exposition format (version 0.0.4): a small
// registry of counters, gauges and histograms, and its rendering.
//
// A family is one metric: its definition (name, help text, type, the name of
// its one label or none) and its series. The series of a labelled family are
// fixed when the family is added, from a table of label values plus one
// fallback value for anything outside the table; the lookup by label value
// reads a map that never changes afterwards, so it takes no lock. A gauge may
// also be read at rendering time from a function (a value another subsystem
// keeps, e.g. whether a connection is up), or be one constant series whose
// label carries the information (a version).
//
// Threads: families are added during start-up, before the registry is shared;
// afterwards Cell and Histogram updates and Render may run on any thread at
// the same time (atomics only; a scrape may see one update of a histogram
// half done, as Prometheus clients commonly allow). The registry owns every
// cell: references returned stay valid as long as it lives. Nothing here
// fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace voltarine::metrics {

enum class Type { kCounter, kGauge, kHistogram };

// One metric as the exposition names and describes it.
struct Definition {
  std::string_view name;
  std::string_view help;
  Type type;
  std::string_view label;  // the one label's name; empty: none
};

// One series' value.
class Cell {
 public:
  void Add(double delta = 1) { value_.fetch_add(delta, std::memory_order_relaxed); }
  void Set(double value) { value_.store(value, std::memory_order_relaxed); }
  double Get() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

// Observations counted in buckets by upper bound (each observation in the
// first bucket whose bound is at least the value, or in none but +Inf).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double value);

  const std::vector<double>& bounds() const { return bounds_; }
  // Observations in bucket i alone (not cumulative); i == bounds().size() is +Inf.
  std::uint64_t BucketCount(std::size_t i) const { return counts_[i].load(std::memory_order_relaxed); }
  double Sum() const { return sum_.Get(); }
  std::uint64_t Count() const { return count_.load(std::memory_order_relaxed); }

 private:
  const std::vector<double> bounds_;  // increasing
  std::unique_ptr<std::atomic<std::uint64_t>[]> counts_;
  Cell sum_;
  std::atomic<std::uint64_t> count_{0};
};

// A labelled or unlabelled counter or gauge.
class Family {
 public:
  // The series of that label value; a value outside the table gives the
  // fallback series. For a family without a label, its one series.
  Cell& For(std::string_view labelValue);
  Cell& Only() { return cells_[0]; }

 private:
  friend class Registry;
  Family(Definition def, std::vector<std::string> values, std::string fallback);

  const Definition def_;
  const std::vector<std::string> values_;  // label values, the fallback last
  std::unique_ptr<Cell[]> cells_;           // one per value
  std::unordered_map<std::string_view, std::size_t> index_;  // into values_
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A family without a label (def.label empty), or with one series per value
  // of labelValues and one for fallback.
  Family& Add(const Definition& def, std::vector<std::string> labelValues = {}, std::string fallback = {});
  // A counter or gauge without a label whose value is read when rendering.
  void AddReadout(const Definition& def, std::function<double()> read);
  // A gauge of one series, its one label set to labelValue, that never
  // changes (an "info" metric: the value says nothing, the label does).
  void AddConstant(const Definition& def, std::string labelValue, double value = 1);
  Histogram& AddHistogram(const Definition& def, std::vector<double> bounds);

  // The exposition text of every family, in the order they were added: HELP
  // and TYPE lines, then one line per series.
  std::string Render() const;

 private:
  struct Entry;
  std::vector<std::unique_ptr<Entry>> entries_;
};

// A sample value as the exposition writes it: "+Inf", "-Inf", "NaN", or the
// shortest text that reads back as the same double ("3", "0.25", "1e-05").
std::string FormatValue(double value);
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view value);
// A help text with backslash and line feed escaped.
std::string EscapeHelp(std::string_view text);

// The media type of Render's text.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace voltarine::metrics
