// Measures fetching a backup onto this machine (FetchBackup, the server reached as
// 127.0.0.1 like a remote one) against the service manager streaming the same backup to
// fbsvcmgr ("bkp_file stdout"), on the compression benchmark's database, which it makes
// itself on the local Firebird server (which must already run). Every measured step runs
// in a child process, one after the other, so that its times and memory are its own.
//
//   fetch_bench [--min-mb N] [--repeat N] [--work-parent DIR] [--keep]

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/client_library.h"
#include "backup/fetch_backup.h"
#include "bench/bench_backup.h"
#include "common/error.h"

namespace tarnby {
namespace {

using bench::FileSize;
using bench::kMiB;
using bench::Run;
using bench::RunResult;

using Options = bench::CommonOptions;

// One measured way of getting the backup here, run once per repetition.
struct Way {
  const char* name;
  std::vector<std::string> argv;
  std::string file;
  std::vector<RunResult> runs;

  // The run of median wall time.
  const RunResult& Median() const {
    std::vector<const RunResult*> sorted;
    for (const RunResult& run : runs) sorted.push_back(&run);
    std::sort(sorted.begin(), sorted.end(),
              [](const RunResult* a, const RunResult* b) { return a->seconds < b->seconds; });
    return *sorted[sorted.size() / 2];
  }
};

void PrintRow(const Way& way, double backup_mib, double baseline_seconds) {
  const RunResult& run = way.Median();
  const double file_mib = static_cast<double>(FileSize(way.file)) / kMiB;
  std::string walls;
  for (const RunResult& each : way.runs)
    walls += Format("%s%.1f", walls.empty() ? "" : " ", each.seconds);
  printf("  %-36s %7.1f %7.1f %7.1f %8.1f %8.2fx %9.1f %7.1f  %s\n", way.name, run.seconds,
         backup_mib / run.seconds, run.cpu_seconds, file_mib, baseline_seconds / run.seconds,
         run.max_rss_mib, run.other_cpu_seconds / run.seconds, walls.c_str());
}

// The child's part: one fetch with FetchBackup, as the daemon makes it for an entry.
int FetchInChild(const std::string& database, const std::string& target, const std::string& format,
                 const std::string& path) {
  FetchRequest request;
  request.server = "127.0.0.1";
  request.database = database;
  request.credentials = {"SYSDBA", bench::SysdbaPassword()};
  request.target = target;
  if (format != "plain") {
    CompressionSettings compression;
    compression.format = format == "zstd" ? CompressionFormat::kZstd : CompressionFormat::kZlib;
    request.compression = compression;
  }
  const std::string gbak = path == "service" ? std::string() : FindGbak();
  if (path != "service" && gbak.empty()) throw std::runtime_error("gbak is not installed");
  FetchBackup(request, gbak, CheckClientLibrary(), {});
  return 0;
}

int RunBenchmark(const Options& options) {
  const std::string self = bench::SelfPath();
  bench::WorkDir dir(options.work_parent, options.keep);
  const std::string password = bench::SysdbaPassword();
  printf("Fetch benchmark: FetchBackup from 127.0.0.1 against fbsvcmgr ... bkp_file stdout\n");

  // 1. The compression benchmark's database.
  const bench::BackupFacts facts = bench::MakeBackup(dir, options.min_mib);
  const std::string database = dir.File("bench.fdb");
  const double backup_mib = static_cast<double>(FileSize(bench::BackupPath(dir))) / kMiB;
  printf("  database: %ld rows, %.1f MiB; its backup written by the server: %.1f MiB in %.1f s\n\n",
         facts.rows, facts.database_mib, backup_mib, facts.gbak.seconds);

  // 2. The baseline (the service manager streams the backup to its client) and ours:
  //    gbak here, stored as it comes or compressed on the fly, and the service stream
  //    where gbak is missing. Repetitions are interleaved, so that a burst of other
  //    work on the machine does not fall on one way only.
  std::vector<Way> ways;
  ways.push_back({"fbsvcmgr ... bkp_file stdout",
                  {"fbsvcmgr", "localhost:service_mgr", "user", "SYSDBA", "password", password,
                   "action_backup", "dbname", database, "bkp_file", "stdout"},
                  dir.File("fbsvcmgr.fbk"),
                  {}});
  struct Fetch {
    const char* name;
    const char* format;
    const char* path;
    const char* file;
  } fetches[] = {
      {"FetchBackup gbak, plain", "plain", "gbak", "fetched.gbk"},
      {"FetchBackup gbak, zstd 3", "zstd", "gbak", "fetched.zst"},
      {"FetchBackup gbak, zlib 9 (all cores)", "zlib", "gbak", "fetched.gz"},
      {"FetchBackup service stream, plain", "plain", "service", "streamed.gbk"},
  };
  for (const Fetch& fetch : fetches) {
    const std::string file = dir.File(fetch.file);
    ways.push_back(
        {fetch.name, {self, "--fetch", database, file, fetch.format, fetch.path}, file, {}});
  }
  for (int repetition = 0; repetition < options.repeat; ++repetition) {
    for (Way& way : ways) {
      // fbsvcmgr writes to standard output; the fetches write their file themselves.
      way.runs.push_back(Run(way.argv, {}, way.argv[0] == "fbsvcmgr" ? way.file : ""));
      if (way.runs.back().exit_code != 0)
        throw std::runtime_error(std::string(way.name) + " failed");
    }
  }

  printf("  %-36s %7s %7s %7s %8s %9s %9s %7s  %s\n", "way (median of the runs)", "wall s", "MiB/s",
         "CPU s", "out MiB", "speed-up", "peak RSS", "load", "wall s of each run");
  for (const Way& way : ways) PrintRow(way, backup_mib, ways[0].Median().seconds);
  printf(
      "\n  MiB/s is backup MiB per wall second; speed-up against fbsvcmgr's stream;\n"
      "  CPU s and peak RSS count the measured process and its gbak, not the server;\n"
      "  load is the CPUs' worth of other work on the machine (%d processors) meanwhile.\n",
      ways[0].runs[0].processors);
  // Two backups of one database may differ by a block of the writer's padding, so
  // "the same" allows one 512-byte block either way.
  const off_t baseline_size = FileSize(ways[0].file);
  auto close_to_baseline = [baseline_size](off_t size) {
    return size >= baseline_size - 512 && size <= baseline_size + 512;
  };
  const bool same_size =
      close_to_baseline(FileSize(ways[1].file)) && close_to_baseline(FileSize(ways.back().file));
  printf("  plain fetches and fbsvcmgr's stream have the same size (within 512 bytes): %s\n",
         same_size ? "yes" : "NO");
  const double speed_up = ways[0].Median().seconds / ways[1].Median().seconds;
  printf("  gbak fetch, plain: %.2fx the throughput of fbsvcmgr's stream (target >= 1.5x)\n",
         speed_up);
  return same_size ? 0 : 1;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--fetch")
    return FetchInChild(args[1], args[2], args[3], args[4]);
  Options options;
  options.repeat = 3;
  if (!bench::ParseOptions(
          args, "usage: fetch_bench [--min-mb N] [--repeat N] [--work-parent DIR] [--keep]\n",
          options))
    return 2;
  return RunBenchmark(options);
}

}  // namespace
}  // namespace tarnby

int main(int argc, char** argv) {
  return tarnby::bench::RunMain("fetch_bench", tarnby::Main, argc, argv);
}
