// Measures what verifying a backup costs next to making it, on the compression
// benchmark's database, which it makes itself on the local Firebird server (which must
// already run): the server's backup alone (a plain file, BackUpEntry without Compress),
// the whole compressed job (BackUpEntry with Compress=1: compressed while the server
// writes, zlib level 9 by default, and CompressFormat=zstd),
// VerifyBackup of each of those three files (streamed restore into a scratch database,
// full validation, drop), and the server restoring its own plain file (then validating
// and dropping), timed step by step. Every measured step runs in a child process, one
// after the other; repetitions are interleaved, so that a burst of other work on the
// machine does not fall on one way only.
//
//   verify_bench [--min-mb N] [--repeat N] [--work-parent DIR] [--keep]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/client_library.h"
#include "backup/entry_backup.h"
#include "backup/restore_backup.h"
#include "backup/verify_backup.h"
#include "bench/bench_backup.h"
#include "common/error.h"

namespace tarnby {
namespace {

using bench::FileSize;
using bench::kMiB;
using bench::Run;
using bench::RunResult;

using Options = bench::CommonOptions;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The child's part: one entry's backup as a round makes it, without a log file. Prints
// the file it left (the compressed one when there is one).
int BackUpInChild(const std::string& database, const std::string& file, const std::string& way) {
  BackupEntry entry;
  // Only "localhost" makes the backup a file of this machine that Compress=1 replaces.
  entry.server_name = "localhost";
  entry.path = database;
  entry.user_name = "SYSDBA";
  entry.password = bench::SysdbaPassword();
  entry.backup_file = file;
  entry.compress = way != "plain";
  EntryPolicy policy;
  if (way == "zstd") policy.compress_format = "zstd";
  std::string errors;
  EntryReporter reporter{[](const std::string&) {},
                         [&errors](const std::string& message) { errors += message + "\n"; }};
  const EntryOutcome outcome =
      BackUpEntry("bench", entry, policy, RoundSettings{}, BackupLocations{}, reporter);
  if (outcome.result != EntryResult::kOk || !errors.empty() || outcome.files.size() != 1) {
    fprintf(stderr, "%s", errors.c_str());
    return 1;
  }
  const BackupFileOutcome& made = outcome.files.front();
  if (entry.compress && !made.compressed()) {
    fprintf(stderr, "the backup was not compressed\n");
    return 1;
  }
  printf("%s\n", made.compressed() ? made.compressed_path.c_str() : made.path.c_str());
  return 0;
}

// The outcome BackUpEntry gives for file: plain, or the compressed copy of a plain
// file that is gone.
EntryOutcome OutcomeFor(const std::string& database, const std::string& file) {
  EntryOutcome outcome;
  outcome.entry = "bench";
  outcome.result = EntryResult::kOk;
  outcome.server = "localhost";
  outcome.database = database;
  const std::string extension = ExtractFileExtension(file);
  if (extension == ".gz" || extension == ".zst")
    outcome.files.push_back({ChangeFileExtension(file, ".gbk"), std::nullopt, file, std::nullopt});
  else
    outcome.files.push_back({file, std::nullopt, "", std::nullopt});
  return outcome;
}

// The child's part: VerifyBackup of file, with the scratch database in scratch_dir.
int VerifyInChild(const std::string& database, const std::string& file,
                  const std::string& scratch_dir) {
  BackupEntry entry;
  entry.user_name = "SYSDBA";
  entry.password = bench::SysdbaPassword();
  EntryPolicy policy;
  policy.verify = true;
  policy.verify_dir = scratch_dir;
  const VerifyOutcome result = VerifyBackup("bench", entry, policy, OutcomeFor(database, file));
  if (!result.ok) {
    fprintf(stderr, "verification failed: %s\n", result.error.c_str());
    return 1;
  }
  return 0;
}

// The child's part: the server restores its own file into a scratch database, validates
// it and drops it. Prints the seconds of each of the three steps.
int ServerRestoreInChild(const std::string& file, const std::string& scratch_dir) {
  const ClientLibrary& library = CheckClientLibrary();
  RestoreTarget target;
  target.server = "localhost";
  target.database = ScratchDatabasePath("bench", scratch_dir, true);
  target.credentials = {"SYSDBA", bench::SysdbaPassword()};
  auto start = std::chrono::steady_clock::now();
  RestoreServerBackup(library, {file}, target);
  const double restore = SecondsSince(start);
  start = std::chrono::steady_clock::now();
  ValidateDatabase(library, target.server, target.credentials, target.database);
  const double validate = SecondsSince(start);
  start = std::chrono::steady_clock::now();
  DropDatabase(library, target.server, target.credentials, target.database);
  printf("%.3f %.3f %.3f\n", restore, validate, SecondsSince(start));
  return 0;
}

// One measured step, run once per repetition.
struct Way {
  std::string name;
  std::vector<std::string> argv;
  // Where the child's standard output goes: the file a backup left, or the steps' times.
  std::string output;
  std::vector<RunResult> runs;
  std::vector<std::string> outputs;

  size_t MedianIndex() const {
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [this](size_t a, size_t b) { return runs[a].seconds < runs[b].seconds; });
    return order[order.size() / 2];
  }
  const RunResult& Median() const { return runs[MedianIndex()]; }
};

void PrintRow(const Way& way, double backup_mib, double baseline_seconds, off_t file_size) {
  const RunResult& run = way.Median();
  std::string walls;
  for (const RunResult& each : way.runs)
    walls += Format("%s%.1f", walls.empty() ? "" : " ", each.seconds);
  printf("  %-40s %7.1f %7.1f %7.1f %8s %7.2fx %7.1f  %s\n", way.name.c_str(), run.seconds,
         backup_mib / run.seconds, run.cpu_seconds,
         file_size > 0 ? Format("%.1f", static_cast<double>(file_size) / kMiB).c_str() : "-",
         run.seconds / baseline_seconds, run.other_cpu_seconds / run.seconds, walls.c_str());
}

int RunBenchmark(const Options& options) {
  const std::string self = bench::SelfPath();
  bench::WorkDir dir(options.work_parent, options.keep);
  printf("Verification benchmark: VerifyBackup next to BackUpEntry on the local server\n");

  // 1. The compression benchmark's database.
  const bench::BackupFacts facts = bench::MakeBackup(dir, options.min_mib);
  const std::string database = dir.File("bench.fdb");
  const std::string scratch = dir.File("");  // the server may write there
  const double backup_mib = static_cast<double>(FileSize(bench::BackupPath(dir))) / kMiB;
  printf("  database: %ld rows, %.1f MiB; its backup written by the server: %.1f MiB in %.1f s\n\n",
         facts.rows, facts.database_mib, backup_mib, facts.gbak.seconds);

  // 2. The jobs, the verification of what each left, and the server's own restore.
  const struct {
    const char* name;
    const char* way;
    const char* file;
    const char* verification;
  } jobs[] = {
      {"backup, plain file (Compress=0)", "plain", "job-plain.gbk",
       "VerifyBackup of the plain file"},
      {"backup + zlib 9 (Compress=1)", "zlib", "job-zlib.gbk", "VerifyBackup of the .gz"},
      {"backup + zstd 3 (CompressFormat=zstd)", "zstd", "job-zstd.gbk", "VerifyBackup of the .zst"},
  };
  std::vector<Way> ways;
  for (const auto& job : jobs)
    ways.push_back({job.name,
                    {self, "--backup", database, dir.File(job.file), job.way},
                    dir.File(std::string("out-") + job.way),
                    {},
                    {}});
  const size_t job_count = ways.size();
  for (size_t i = 0; i < job_count; ++i)
    ways.push_back({jobs[i].verification, {}, "", {}, {}});  // argv: once the job has run
  ways.push_back({"server restores its file, validate, drop",
                  {self, "--server-restore", bench::BackupPath(dir), scratch},
                  dir.File("out-server"),
                  {},
                  {}});

  for (int repetition = 0; repetition < options.repeat; ++repetition) {
    for (size_t i = 0; i < ways.size(); ++i) {
      Way& way = ways[i];
      if (i < job_count) {
        // Each run writes anew; a file of the previous run must not stand in the way.
        for (const char* extension : {".gbk", ".gz", ".zst"})
          unlink(ChangeFileExtension(way.argv[3], extension).c_str());
      } else if (i < 2 * job_count) {
        way.argv = {self, "--verify", database, ways[i - job_count].outputs.back(), scratch};
      }
      way.runs.push_back(Run(way.argv, {}, way.output));
      if (way.runs.back().exit_code != 0) throw std::runtime_error(way.name + " failed");
      way.outputs.push_back(way.output.empty() ? "" : ReadText(way.output));
    }
  }

  printf("  %-40s %7s %7s %7s %8s %8s %7s  %s\n", "step (median of the runs)", "wall s", "MiB/s",
         "CPU s", "file MiB", "vs plain", "load", "wall s of each run");
  const double baseline = ways[0].Median().seconds;
  for (size_t i = 0; i < ways.size(); ++i) {
    off_t size = 0;
    if (i < job_count) size = FileSize(ways[i].outputs.back());
    PrintRow(ways[i], backup_mib, baseline, size);
  }
  const Way& server = ways.back();
  double restore = 0, validate = 0, drop = 0;
  if (sscanf(server.outputs[server.MedianIndex()].c_str(), "%lf %lf %lf", &restore, &validate,
             &drop) != 3)
    throw std::runtime_error("the server's restore printed no times");
  printf(
      "\n  MiB/s is MiB of the plain backup per wall second; \"vs plain\" is the wall time\n"
      "  against the plain backup's; CPU s counts the measured process,\n"
      "  not the server, which does most of the work; load is the CPUs' worth of other work\n"
      "  on the machine (%d processors) meanwhile, the server included.\n",
      ways[0].runs[0].processors);
  printf(
      "  the server's own restore, in its median run: restore %.1f s, validate %.2f s, "
      "drop %.2f s\n",
      restore, validate, drop);
  int left = 0;
  for (const auto& file : std::filesystem::directory_iterator(scratch))
    if (file.path().filename().string().rfind("tarnby-verify-", 0) == 0) ++left;
  printf("  scratch databases left behind: %d\n", left);
  return left == 0 ? 0 : 1;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "--backup") return BackUpInChild(args[1], args[2], args[3]);
  if (args.size() == 4 && args[0] == "--verify") return VerifyInChild(args[1], args[2], args[3]);
  if (args.size() == 3 && args[0] == "--server-restore")
    return ServerRestoreInChild(args[1], args[2]);
  Options options;
  options.repeat = 3;
  if (!bench::ParseOptions(
          args, "usage: verify_bench [--min-mb N] [--repeat N] [--work-parent DIR] [--keep]\n",
          options))
    return 2;
  return RunBenchmark(options);
}

}  // namespace
}  // namespace tarnby

int main(int argc, char** argv) {
  return tarnby::bench::RunMain("verify_bench", tarnby::Main, argc, argv);
}
