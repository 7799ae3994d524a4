// Measures the daemon's backup compression (CompressFileTo) against gzip -9 on a real gbak
// backup that it makes itself on the local Firebird server, which must already run.
// Every measured step runs in a child process so that its peak memory is its own.
//
//   compression_bench [--min-mb N] [--work-parent DIR] [--keep]
#include <zlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/compression.h"
#include "bench/bench_backup.h"

namespace tarnby {
namespace {

using bench::FileSize;
using bench::InflatesTo;
using bench::kMiB;
using bench::Run;
using bench::RunResult;

using Options = bench::CommonOptions;

void PrintRow(const char* name, double input_mib, double output_mib, const RunResult& run) {
  printf("  %-22s %8.1f %7.2f %7.1f %9.2f %9.1f %6.2f:1 %6.1f%% %9.1f\n", name, run.seconds,
         input_mib / run.seconds, run.cpu_seconds, input_mib / run.cpu_seconds, output_mib,
         input_mib / output_mib, 100.0 * output_mib / input_mib, run.max_rss_mib);
}

int RunBenchmark(const Options& options) {
  const std::string self = bench::SelfPath();
  bench::WorkDir dir(options.work_parent, options.keep);
  const std::string backup = bench::BackupPath(dir);

  printf("Compression benchmark: tarnby CompressFileTo (zlib %s, level 9) against gzip -9\n",
         zlibVersion());

  // 1. A database whose backup is big enough; one backup shows the bytes per row.
  const bench::BackupFacts facts = bench::MakeBackup(dir, options.min_mib);
  const double input_mib = static_cast<double>(FileSize(backup)) / kMiB;
  printf("  database: %ld rows, %.1f MiB, filled in %.1f s\n", facts.rows, facts.database_mib,
         facts.generation_seconds);
  printf("  gbak backup through the service manager: %.1f MiB (%lld bytes) in %.1f s\n\n",
         input_mib, static_cast<long long>(FileSize(backup)), facts.gbak.seconds);

  // 2. Both compressors on the same file, which the server has just written (page cache).
  const std::string ours = dir.File("bench.gz");
  RunResult idle = Run({self, "--idle"});
  RunResult tarnby = Run({self, "--compress", backup, ours});
  if (tarnby.exit_code != 0) throw std::runtime_error("CompressFileTo failed");
  const std::string theirs = dir.File("bench.gbk.gzip");
  RunResult gzip = Run({"gzip", "-9", "-c", backup}, {}, theirs);
  if (gzip.exit_code != 0) throw std::runtime_error("gzip -9 failed");

  // Wall-clock throughput suffers when other work shares the cores; per CPU second it
  // stays comparable.
  printf("  %-22s %8s %7s %7s %9s %9s %8s %7s %9s\n", "compressor", "wall s", "MiB/s", "CPU s",
         "MiB/CPU s", "out MiB", "ratio", "out %", "peak RSS");
  PrintRow("tarnby CompressFileTo", input_mib, static_cast<double>(FileSize(ours)) / kMiB, tarnby);
  PrintRow("gzip -9", input_mib, static_cast<double>(FileSize(theirs)) / kMiB, gzip);
  printf(
      "\n  sizes in MiB; peak RSS of the same child process doing nothing: %.1f MiB, so "
      "compression adds %.1f MiB\n",
      idle.max_rss_mib, tarnby.max_rss_mib - idle.max_rss_mib);
  printf("  tarnby's time includes syncing its output to disk; gzip's does not.\n");
  bool verified = InflatesTo(ours, backup);
  printf("  tarnby's output inflates to the backup byte for byte: %s\n", verified ? "yes" : "NO");
  return verified ? 0 : 1;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--idle") return 0;
  if (args.size() == 3 && args[0] == "--compress") {
    CompressFileTo(args[1], args[2]);
    return 0;
  }
  Options options;
  if (!bench::ParseOptions(
          args, "usage: compression_bench [--min-mb N] [--work-parent DIR] [--keep]\n", options))
    return 2;
  return RunBenchmark(options);
}

}  // namespace
}  // namespace tarnby

int main(int argc, char** argv) {
  return tarnby::bench::RunMain("compression_bench", tarnby::Main, argc, argv);
}
