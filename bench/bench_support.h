// Pieces shared by the benchmark programs: rounds from the command line,
// clocks, and the summary of a figure over the rounds.
//
// Every figure is a ratio to a baseline measured in the same round (the raw
// driver loop, or the raw driver wake-up), so that a machine busy with other
// work slows both sides alike; the summary gives its min / median / max over
// the rounds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

// A benchmark whose set-up failed measures nothing: stop loudly.
inline void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "benchmark setup failed: %s\n", what);
    std::abort();
  }
}

// The value below which `fraction` of the samples lie (reorders them).
inline double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  const std::size_t index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(index), values.end());
  return values[index];
}

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The processor time of the whole process, all threads, in seconds.
inline double process_cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// "--rounds=N" or "--rounds N"; the default otherwise. "--help" explains.
inline int rounds_from_args(int argc, char** argv, int fallback, const char* what) {
  int rounds = fallback;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      std::printf("usage: %s [--rounds N]   (default %d)\n%s\n", argv[0], fallback, what);
      std::exit(0);
    }
    if (std::strncmp(arg, "--rounds=", 9) == 0) {
      rounds = std::atoi(arg + 9);
    } else if (std::strcmp(arg, "--rounds") == 0 && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "unknown argument %s (try --help)\n", arg);
      std::exit(2);
    }
  }
  if (rounds < 1) {
    std::fprintf(stderr, "--rounds needs a number of at least 1\n");
    std::exit(2);
  }
  return rounds;
}

// One figure: a value per round.
struct Figure {
  std::string name;
  std::vector<double> values;
};

// Collects figures in the order they are first named and prints each as
// "min / median / max" over the rounds.
class Table {
 public:
  void add(const std::string& name, double value) {
    for (auto& f : figures_) {
      if (f.name == name) {
        f.values.push_back(value);
        return;
      }
    }
    figures_.push_back({name, {value}});
  }

  void print(const char* title) const {
    std::printf("\n%s\n", title);
    std::size_t width = 0;
    for (const auto& f : figures_) width = std::max(width, f.name.size());
    std::printf("  %-*s  %10s %10s %10s\n", static_cast<int>(width), "figure", "min", "median", "max");
    for (const auto& f : figures_) {
      auto values = f.values;
      std::sort(values.begin(), values.end());
      const double median = values[values.size() / 2];
      std::printf("  %-*s  %10.3f %10.3f %10.3f\n", static_cast<int>(width), f.name.c_str(), values.front(), median,
                  values.back());
    }
    std::fflush(stdout);
  }

 private:
  std::vector<Figure> figures_;
};

// Runs one_round(table) `rounds` times, telling the progress on standard
// error, and prints the table under the title.
template <class OneRound>
void run_rounds(int rounds, const char* title, OneRound one_round) {
  Table table;
  for (int round = 1; round <= rounds; ++round) {
    one_round(table);
    std::fprintf(stderr, "\rround %d of %d", round, rounds);
  }
  std::fprintf(stderr, "\n");
  table.print(title);
}

}  // namespace bench
