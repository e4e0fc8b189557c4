// Peak memory and time of drovane on large root files made of entries like
// real ones. Each run is a child process: its peak resident set (ru_maxrss)
// is divided by the root file's size, so the figure says how many times the
// file a run needs; a second figure first takes off the peak of a run on a
// root file with no entries, the program's own footprint, which dominates
// for small files. Several builds of drovane given with --drovane are run
// back to back on the same files in every round, the first one as the
// baseline for the time ratio.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.h"

namespace {

namespace fs = std::filesystem;

// Defaults until parse changes them: three rounds on files of 1, 64 and 256 MiB; the programs stay
// empty here and are filled in by parse.
struct Options {
  int rounds = 3;
  std::vector<size_t> sizes_mib{1, 64, 256};
  std::vector<std::string> programs;
};

// Prints the help and ends the process: status 0 for --help, 2 for any bad argument; being
// noreturn lets the value lambda below end without a return.
[[noreturn]] void usage(const char* self, int status) {
  std::printf(
      "usage: %s [--rounds N] [--sizes MiB,MiB,...] [--drovane PATH]...\n"
      "Installs an entry into generated root files of the given sizes (default 1,64,256 MiB)\n"
      "with each drovane (default: the one built beside this benchmark) and reports the peak\n"
      "resident set as a ratio to the file size, the time, and the time as a ratio to the first\n"
      "drovane's, min / median / max over the rounds (default 3).\n",
      self);
  std::exit(status);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Reads the argument after a flag and moves i past it, so the loop does not take it as a flag;
    // a flag at the end of the line with no value ends in usage with status 2.
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(argv[0], 2);
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") usage(argv[0], 0);
    if (arg == "--rounds") {
      options.rounds = std::atoi(value().c_str());
    } else if (arg == "--sizes") {
      options.sizes_mib.clear();
      const std::string list = value();
      // Splits on commas: "1,64" pushes 1 (at 0, comma 1), then 64 (at 2, no comma, so up to the
      // end at 4); a trailing comma adds nothing, while an empty piece as in "1,,64" parses as 0.
      for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        options.sizes_mib.push_back(std::strtoul(list.substr(at, comma - at).c_str(), nullptr, 10));
        at = comma + 1;
      }
    } else if (arg == "--drovane") {
      options.programs.push_back(value());
    } else {
      usage(argv[0], 2);
    }
  }
  // The rounds check comes after the loop so it also catches a non-number, which atoi turns into
  // 0.
  if (options.programs.empty()) options.programs.push_back(DROVANE_PATH);
  if (options.rounds < 1) usage(argv[0], 2);
  return options;
}

// One vendor's entry as installers write it, one level below the root.
std::string entry(size_t number) {
  // Number 1234 gives version "12.34.7", vendor 1234 % 13 = 12, short name
  // "Vendor12_DPDU_API_12_34_7" and folder "/opt/vendor12/dpdu_12.34.7"; versions differ for each
  // number while vendors repeat every 13.
  const std::string version = std::to_string(number / 100) + "." + std::to_string(number % 100) + ".7";
  std::string short_name = "Vendor" + std::to_string(number % 13) + "_DPDU_API_" + version;
  for (char& c : short_name) {
    if (c == '.') c = '_';
  }
  const std::string folder = "/opt/vendor" + std::to_string(number % 13) + "/dpdu_" + version;
  return "  <MVCI_PDU_API>\n"
         "    <SHORT_NAME>" + short_name + "</SHORT_NAME>\n"
         "    <DESCRIPTION>D-PDU API implementation for Vendor Hardware &amp; Cables</DESCRIPTION>\n"
         "    <SUPPLIER_NAME>Vendor " + std::to_string(number % 13) + " GmbH</SUPPLIER_NAME>\n"
         "    <LIBRARY_FILE URI=\"file://" + folder + "/libdpdu.so." + version + "\" />\n"
         "    <MODULE_DESCRIPTION_FILE URI=\"file:///usr/share/vendor/" + version + "/MDF.xml\" />\n"
         "    <CABLE_DESCRIPTION_FILE URI=\"file:///usr/share/vendor/" + version + "/CDF.xml\" />\n"
         "  </MVCI_PDU_API>\n";
}

// A root file of at least `size` bytes.
void make_root_file(const fs::path& path, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<MVCI_PDU_API_ROOT xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "MVCI_PART2_STANDARD_VERSION=\"2.2.0\">\n";
  size_t written = 0;
  // Appends entries until the bytes written plus those pending reach `size`, writing out whenever
  // more than 1 MiB is pending so memory stays small; with size 0 the loop never runs and the file
  // is the header and closing tag alone.
  for (size_t number = 0; written + chunk.size() < size; ++number) {
    chunk += entry(number);
    if (chunk.size() > (1u << 20)) {
      out << chunk;
      written += chunk.size();
      chunk.clear();
    }
  }
  out << chunk << "</MVCI_PDU_API_ROOT>";
  bench::check(out.good(), "cannot write the root file");
}

struct Run {
  bool ok = false;
  double peak_bytes = 0;
  double seconds = 0;
};

Run install(const std::string& program, const fs::path& root, const fs::path& log) {
  const bench::Clock::time_point start = bench::Clock::now();
  // The clock starts before fork, so the time includes starting the child as well as the run.
  const pid_t pid = fork();
  bench::check(pid >= 0, "fork");
  // In the child, standard error goes to /dev/null, the two variables point drovane at this root
  // file and log, and 127 is the exit status if execl fails.
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, STDERR_FILENO);
    setenv("PDU_API_ROOT_FILE", root.c_str(), 1);
    setenv("PDU_API_SETUP_LOG", log.c_str(), 1);
    execl(program.c_str(), program.c_str(), "INSTALLFOLDER=/opt/velmora_1.2.3", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  // wait4 gives the resource use of this child alone; ru_maxrss is scaled by 1024 as a count of
  // kilobytes.
  bench::check(wait4(pid, &status, 0, &usage) == pid, "wait4");
  Run run;
  run.seconds = bench::seconds_since(start);
  // A run counts only if it exited normally with status 0; a signal or any other status makes it a
  // loss.
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  run.peak_bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  // mkdtemp replaces the X's in the array in place, so `pattern` then holds the created folder's
  // name.
  char pattern[] = "/tmp/drovane-bench-XXXXXX";
  bench::check(mkdtemp(pattern) != nullptr, "mkdtemp");
  const fs::path folder = pattern;
  const fs::path source = folder / "source.xml";
  const fs::path root = folder / "pdu_api_root.xml";
  const fs::path log = folder / "drovane.log";

  // The footprint of each drovane: a run on a root file with no entries.
  std::vector<double> footprint;
  for (const std::string& program : options.programs) {
    // make_root_file(source, 0) writes only the header and closing tag, the smallest file drovane
    // can be run on.
    make_root_file(source, 0);
    fs::copy_file(source, root, fs::copy_options::overwrite_existing);
    const Run run = install(program, root, log);
    bench::check(run.ok, "drovane fails on a root file with no entries");
    footprint.push_back(run.peak_bytes);
    std::printf("drovane %zu = %s: %.1f MiB peak RSS on a root file with no entries\n", footprint.size(),
                program.c_str(), run.peak_bytes / (1 << 20));
  }

  for (size_t mib : options.sizes_mib) {
    make_root_file(source, mib << 20);
    // The ratio uses the real file size, which is at least the requested MiB because entries are
    // only appended whole.
    const double size = static_cast<double>(fs::file_size(source));
    std::vector<size_t> losses(options.programs.size(), 0);
    const std::string title = "root file of " + std::to_string(mib) + " MiB (" +
                              std::to_string(static_cast<size_t>(size)) + " bytes), install";
    bench::run_rounds(options.rounds, title.c_str(), [&](bench::Table& table) {
      double baseline_seconds = 0;
      for (size_t p = 0; p < options.programs.size(); ++p) {
        // The root file is copied fresh from the source before every run, since drovane installs
        // an entry into it and would otherwise start from the last run's output.
        fs::copy_file(source, root, fs::copy_options::overwrite_existing);
        const Run run = install(options.programs[p], root, log);
        // A failed run adds no figures; it is only counted and reported after the rounds.
        if (!run.ok) {
          ++losses[p];
          continue;
        }
        const std::string name = "drovane " + std::to_string(p + 1);
        table.add(name + ": peak RSS / file size", run.peak_bytes / size);
        table.add(name + ": (peak RSS - footprint) / file size", (run.peak_bytes - footprint[p]) / size);
        table.add(name + ": seconds", run.seconds);
        // The time ratio needs drovane 1 to have succeeded in the same round; if it failed,
        // baseline_seconds stays 0 and no ratio is added that round.
        if (p == 0) baseline_seconds = run.seconds;
        if (p > 0 && baseline_seconds > 0) table.add(name + ": seconds / drovane 1's", run.seconds / baseline_seconds);
      }
    });
    for (size_t p = 0; p < options.programs.size(); ++p) {
      std::printf("  drovane %zu = %s: %zu of %d runs failed\n", p + 1, options.programs[p].c_str(), losses[p],
                  options.rounds);
    }
  }
  // Removes the source, root file and log together with the folder.
  fs::remove_all(folder);
  return 0;
}
