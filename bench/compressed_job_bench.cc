// Measures whole backup jobs of one entry (BackUpEntry, from its start to the final file
// in place) on the local Firebird server: an uncompressed entry, which is the server's
// backup alone, beside compressed ones (zlib level 9 and zstd level 3, each on --threads
// threads and on one). Each job runs in a child process, so its peak memory is its own; the kinds
// take turns, round after round, and the median of each is compared.
//
//   compressed_job_bench [--min-mb N] [--rounds N] [--threads N] [--work-parent DIR] [--keep]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/client_library.h"
#include "backup/entry_backup.h"
#include "bench/bench_backup.h"
#include "daemon/client_library_signals.h"

namespace tarnby {
namespace {

using bench::kMiB;
using bench::Run;
using bench::RunResult;

struct Options : bench::CommonOptions {
  int rounds = 3;
  int threads = 2;
};

struct Kind {
  const char* name;
  bool compress;
  std::string format;  // "": the default (zlib)
  int level;           // 0: the format's default
  int threads;         // -1: the benchmark's --threads
  const char* suffix;
  double target;  // the most this kind may take, in times the server's backup; 0: none
};

// The child: backs up bench.fdb in dir as entry "job" the way kind asks. Exits 0 when the
// entry went well and reported no error.
int RunJob(const std::string& dir, bool compress, const std::string& format, int level,
           int threads) {
  BackupEntry entry;
  entry.path = dir + "/bench.fdb";
  entry.user_name = "SYSDBA";
  entry.password = bench::SysdbaPassword();
  entry.compress = compress;
  EntryPolicy policy;
  policy.compress_format = format;
  policy.compress_level = level;
  RoundSettings settings;
  settings.compress_threads = threads;
  BackupLocations locations{dir, dir, ".gbk"};
  int errors = 0;
  const EntryOutcome outcome = BackUpEntry("job", entry, policy, settings, locations,
                                           {[](const std::string&) {},
                                            [&errors](const std::string& message) {
                                              fprintf(stderr, "%s\n", message.c_str());
                                              ++errors;
                                            }});
  ShutDownClientLibraryAndExit(outcome.result == EntryResult::kOk && errors == 0 ? 0 : 1);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Min(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

int RunBenchmark(const Options& options) {
  const std::string self = bench::SelfPath();
  bench::WorkDir dir(options.work_parent, options.keep);
  const std::string work = dir.File("");  // with a trailing "/"
  const std::string work_dir = work.substr(0, work.size() - 1);

  printf("Whole-job benchmark: one entry's backup from its start to the final file in place\n");
  const bench::BackupFacts facts = bench::MakeBackup(dir, options.min_mib);
  const double backup_mib = static_cast<double>(bench::FileSize(bench::BackupPath(dir))) / kMiB;
  unlink(bench::BackupPath(dir).c_str());
  printf("  database: %ld rows, %.1f MiB; its backup: %.1f MiB\n", facts.rows, facts.database_mib,
         backup_mib);
  printf("  %d rounds, the kinds taking turns; compression threads: %d; %ld processors\n\n",
         options.rounds, options.threads, sysconf(_SC_NPROCESSORS_ONLN));

  const std::vector<Kind> kinds = {
      {"server's backup alone", false, "", 0, 0, ".gbk", 0},
      {"zlib 9", true, "", 0, -1, ".gz", 3.0},
      {"zlib 9, 1 thread", true, "zlib", 9, 1, ".gz", 0},
      {"zstd 3", true, "zstd", 0, -1, ".zst", 1.3},
      {"zstd 3, 1 thread", true, "zstd", 3, 1, ".zst", 0},
  };
  std::vector<std::vector<RunResult>> runs(kinds.size());
  std::vector<double> output_mib(kinds.size());
  const RunResult idle = Run({self, "--idle"});
  for (int round = 0; round < options.rounds; ++round) {
    for (size_t k = 0; k < kinds.size(); ++k) {
      const Kind& kind = kinds[k];
      const int threads = kind.threads < 0 ? options.threads : kind.threads;
      RunResult run = Run({self, "--job", work_dir, kind.compress ? "1" : "0", kind.format,
                           std::to_string(kind.level), std::to_string(threads)});
      if (run.exit_code != 0) throw std::runtime_error(std::string(kind.name) + ": the job failed");
      const std::string output = dir.File(std::string("job") + kind.suffix);
      output_mib[k] = static_cast<double>(bench::FileSize(output)) / kMiB;
      unlink(output.c_str());
      runs[k].push_back(run);
    }
  }

  // The median says what a run usually takes on this machine as it is; the best run is
  // the one that other work disturbed least.
  printf("  %-22s %8s %8s %8s %8s %8s %7s %8s %7s %8s\n", "job", "median s", "x alone", "best s",
         "x alone", "target", "CPU s", "out MiB", "out %", "peak RSS");
  auto seconds_of = [&](size_t k) {
    std::vector<double> seconds;
    for (const RunResult& run : runs[k]) seconds.push_back(run.seconds);
    return seconds;
  };
  const double alone = Median(seconds_of(0));
  const double alone_best = Min(seconds_of(0));
  bool met = true;
  for (size_t k = 0; k < kinds.size(); ++k) {
    std::vector<double> cpu, rss;
    for (const RunResult& run : runs[k]) {
      cpu.push_back(run.cpu_seconds);
      rss.push_back(run.max_rss_mib);
    }
    const std::vector<double> seconds = seconds_of(k);
    const double wall = Median(seconds);
    const double best = Min(seconds);
    const double peak = *std::max_element(rss.begin(), rss.end());
    char target[16] = "";
    if (kinds[k].target > 0) {
      snprintf(target, sizeof target, "<= %.1f", kinds[k].target);
      met = met && wall / alone <= kinds[k].target;
    }
    printf("  %-22s %8.2f %8.2f %8.2f %8.2f %8s %7.2f %8.1f %6.1f%% %8.1f\n", kinds[k].name, wall,
           wall / alone, best, best / alone_best, target, Median(cpu), output_mib[k],
           100.0 * output_mib[k] / backup_mib, peak);
    if (kinds[k].compress && peak - idle.max_rss_mib >= 64) met = false;
  }
  double other = 0;
  for (const auto& kind_runs : runs)
    for (const RunResult& run : kind_runs) other += run.other_cpu_seconds;
  printf(
      "\n  %d rounds; peak RSS in MiB is the highest of the rounds, of a child that\n"
      "  loads the client library and does nothing else: %.1f MiB. Target for a compressing\n"
      "  job: under 64 MiB beyond that. CPU seconds the rest of the machine took meanwhile:\n"
      "  %.1f (the server's own work is among them).\n",
      options.rounds, idle.max_rss_mib, other);
  printf("  targets met (medians): %s\n", met ? "yes" : "NO");
  return met ? 0 : 1;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--idle") {
    CheckClientLibrary();
    ShutDownClientLibraryAndExit(0);
  }
  if (args.size() == 6 && args[0] == "--job")
    return RunJob(args[1], args[2] == "1", args[3], std::stoi(args[4]), std::stoi(args[5]));
  Options options;
  auto own_option = [&options](const std::vector<std::string>& args, size_t& i) {
    if (i + 1 >= args.size()) return false;
    if (args[i] == "--rounds") {
      options.rounds = std::max(1, std::stoi(args[++i]));
    } else if (args[i] == "--threads") {
      options.threads = std::stoi(args[++i]);
    } else {
      return false;
    }
    return true;
  };
  if (!bench::ParseOptions(args,
                           "usage: compressed_job_bench [--min-mb N] [--rounds N] [--threads N] "
                           "[--work-parent DIR] [--keep]\n",
                           options, own_option))
    return 2;
  return RunBenchmark(options);
}

}  // namespace
}  // namespace tarnby

int main(int argc, char** argv) {
  return tarnby::bench::RunMain("compressed_job_bench", tarnby::Main, argc, argv);
}
