// Measures the streaming compressors (backup/compressor.h) on a real gbak backup that it
// makes itself on the local Firebird server, which must already run: single-thread zlib
// level 9 (the daemon's stream), parallel zlib on 2 threads, zstd level 3, and a backup
// compressed while the server writes it. Every measured step runs in a child process so
// that its CPU time and peak memory are its own; the machine's other load during each
// step is printed beside it, since the cores may be shared.
//
//   parallel_compression_bench [--min-mb N] [--work-parent DIR] [--keep] [--repeat N]
//                              [--block-sizes] [--backup FILE]
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backup/background_thread.h"
#include "backup/compressor.h"
#include "backup/growing_file.h"
#include "backup/parallel_deflate.h"
#include "bench/bench_backup.h"

namespace tarnby {
namespace {

using bench::FileSize;
using bench::kMiB;
using bench::Run;
using bench::RunResult;

struct Options : bench::CommonOptions {
  bool block_sizes = false;
  std::string backup;  // an existing backup instead of a new one
};

struct Config {
  std::string name;
  CompressionSettings settings;
  size_t block_size = 0;  // parallel zlib only; 0 for the default
};

// ---- Steps run in the child process -------------------------------------------------

std::unique_ptr<Compressor> MakeFor(const Config& config, int fd) {
  CompressionSink sink = [fd](const char* data, size_t size) {
    while (size > 0) {
      const ssize_t n = write(fd, data, size);
      if (n <= 0) throw std::runtime_error("write failed");
      data += n;
      size -= static_cast<size_t>(n);
    }
  };
  if (config.block_size != 0)
    return MakeParallelZlibCompressor(EffectiveLevel(config.settings), config.settings.threads,
                                      sink, config.block_size);
  return MakeCompressor(config.settings, sink);
}

Config ParseConfig(const std::vector<std::string>& args, size_t at) {
  Config config;
  config.settings.format = *ParseCompressionFormat(args.at(at));
  config.settings.level = std::stoi(args.at(at + 1));
  config.settings.threads = std::stoi(args.at(at + 2));
  config.block_size = std::stoul(args.at(at + 3));
  return config;
}

std::vector<std::string> ConfigArgs(const Config& config) {
  return {CompressionFormatName(config.settings.format), std::to_string(config.settings.level),
          std::to_string(config.settings.threads), std::to_string(config.block_size)};
}

int OpenOutput(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  return fd;
}

// --compress FORMAT LEVEL THREADS BLOCK INPUT OUTPUT: the file read in 1 MiB pieces, as
// the growing-file reader hands it on.
int CompressStep(const std::vector<std::string>& args) {
  const Config config = ParseConfig(args, 1);
  // Helper threads compress at a lower priority; with one thread the compression runs
  // here, which then takes the same priority, so that a busy machine slows every row
  // alike.
  if (config.settings.threads == 1) BecomeBackgroundThread("bench-compress");
  const int in = open(args.at(5).c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open " + args.at(5));
  const int out = OpenOutput(args.at(6));
  std::unique_ptr<Compressor> compressor = MakeFor(config, out);
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0) throw std::runtime_error("read failed");
    if (n == 0) break;
    compressor->Write(buffer.data(), static_cast<size_t>(n));
  }
  compressor->Finish();
  return close(out) == 0 ? 0 : 1;
}

// --follow FORMAT LEVEL THREADS BLOCK DATABASE BACKUP OUTPUT: gbak writes the backup
// through the service manager while this process compresses what it has written so far.
int FollowStep(const std::vector<std::string>& args) {
  const Config config = ParseConfig(args, 1);
  const std::string backup = args.at(6);
  unlink(backup.c_str());
  const pid_t gbak = fork();
  if (gbak < 0) throw std::runtime_error("fork failed");
  if (gbak == 0) {
    execlp("gbak", "gbak", "-b", "-se", "localhost:service_mgr", args.at(5).c_str(), backup.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  bool ended = false;
  const int out = OpenOutput(args.at(7));
  std::unique_ptr<Compressor> compressor = MakeFor(config, out);
  const bool complete = FollowGrowingFile(
      backup,
      [&] {
        if (!ended && waitpid(gbak, &status, WNOHANG) == gbak) ended = true;
        return ended;
      },
      [&](const char* data, size_t size) { compressor->Write(data, size); });
  if (!complete || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("gbak failed");
  compressor->Finish();
  return close(out) == 0 ? 0 : 1;
}

// ---- The measuring parent ----------------------------------------------------------

struct Measured {
  Config config;
  RunResult run;  // the fastest of the repeats
  double output_mib = 0;
  std::string output;
};

Measured Measure(const Config& config, const std::string& backup, const std::string& output,
                 int repeat) {
  Measured measured{config, {}, 0, output};
  for (int i = 0; i < repeat; ++i) {
    std::vector<std::string> argv = {bench::SelfPath(), "--compress"};
    for (const std::string& arg : ConfigArgs(config)) argv.push_back(arg);
    argv.push_back(backup);
    argv.push_back(output);
    const RunResult run = Run(argv);
    if (run.exit_code != 0) throw std::runtime_error(config.name + " failed");
    if (i == 0 || run.seconds < measured.run.seconds) measured.run = run;
  }
  measured.output_mib = static_cast<double>(FileSize(output)) / kMiB;
  return measured;
}

void PrintHeader() {
  printf("  %-26s %7s %7s %7s %9s %8s %7s %9s %9s %10s\n", "compressor", "wall s", "MiB/s", "CPU s",
         "MiB/CPU s", "out MiB", "ratio", "vs zlib1", "peak RSS", "other load");
}

// "other load": processors' worth of work the rest of the machine did meanwhile.
void PrintRow(const Measured& m, double input_mib, double single_output_mib) {
  const RunResult& r = m.run;
  printf("  %-26s %7.2f %7.1f %7.2f %9.1f %8.2f %6.2f:1 %+8.3f%% %9.1f %5.2f of %d\n",
         m.config.name.c_str(), r.seconds, input_mib / r.seconds, r.cpu_seconds,
         input_mib / r.cpu_seconds, m.output_mib, input_mib / m.output_mib,
         100.0 * (m.output_mib / single_output_mib - 1.0), r.max_rss_mib,
         r.other_cpu_seconds / r.seconds, r.processors);
}

double LoadAverage() {
  double load = -1;
  if (FILE* file = fopen("/proc/loadavg", "r")) {
    if (fscanf(file, "%lf", &load) != 1) load = -1;
    fclose(file);
  }
  return load;
}

bool Verify(const char* what, const std::vector<std::string>& argv) {
  const bool ok = Run(argv).exit_code == 0;
  printf("  %-58s %s\n", what, ok ? "yes" : "NO");
  return ok;
}

int RunBenchmark(const Options& options) {
  const std::string self = bench::SelfPath();
  bench::WorkDir dir(options.work_parent, options.keep);
  printf("Streaming compressors: zlib %s, libzstd %s, %ld processors, load average %.2f\n",
         zlibVersion(), ZSTD_versionString(), sysconf(_SC_NPROCESSORS_ONLN), LoadAverage());

  std::string backup = options.backup;
  std::optional<bench::BackupFacts> facts;
  if (backup.empty()) {
    facts = bench::MakeBackup(dir, options.min_mib);
    backup = bench::BackupPath(dir);
    printf("  database: %ld rows, %.1f MiB, filled in %.1f s\n", facts->rows, facts->database_mib,
           facts->generation_seconds);
    printf("  gbak backup through the service manager: %.2f s\n", facts->gbak.seconds);
  }
  const double input_mib = static_cast<double>(FileSize(backup)) / kMiB;
  printf("  input: %s, %.1f MiB (%lld bytes), best of %d run(s) each\n\n", backup.c_str(),
         input_mib, static_cast<long long>(FileSize(backup)), options.repeat);

  // 1. The compressors on the same file, which is in the page cache by now.
  const RunResult idle = Run({self, "--idle"});
  const std::vector<Config> configs = {
      {"zlib 9, 1 thread", {CompressionFormat::kZlib, 9, 1}},
      {"zlib 9, 2 threads", {CompressionFormat::kZlib, 9, 2}},
      {"zstd 3, 1 thread", {CompressionFormat::kZstd, 3, 1}},
      {"zstd 3, 2 threads", {CompressionFormat::kZstd, 3, 2}},
  };
  std::vector<Measured> results;
  PrintHeader();
  for (size_t i = 0; i < configs.size(); ++i) {
    const std::string output =
        dir.File("out" + std::to_string(i) + CompressedFileSuffix(configs[i].settings.format));
    results.push_back(Measure(configs[i], backup, output, options.repeat));
    PrintRow(results.back(), input_mib, results[0].output_mib);
  }
  const Measured& single = results[0];
  const Measured& parallel = results[1];
  printf(
      "\n  sizes in MiB, peak RSS in MiB (the same child doing nothing: %.1f MiB); every row\n"
      "  compresses at nice +%d, as helper threads do\n",
      idle.max_rss_mib, kBackgroundNiceIncrement);
  printf(
      "  parallel zlib on 2 threads against 1: %.2fx by the clock; CPU %.2fx as much, so\n"
      "  %.2fx on two otherwise idle cores; output %+.3f%%\n",
      single.run.seconds / parallel.run.seconds, parallel.run.cpu_seconds / single.run.cpu_seconds,
      2.0 * single.run.cpu_seconds / parallel.run.cpu_seconds,
      100.0 * (parallel.output_mib / single.output_mib - 1.0));

  // 2. Block sizes of the parallel deflate: what each boundary costs in size and time.
  if (options.block_sizes) {
    printf("\n  parallel zlib 9 on 2 threads by block size:\n");
    PrintHeader();
    for (size_t block : {64u << 10, 128u << 10, 256u << 10, 512u << 10, 1024u << 10}) {
      const Config config{
          std::to_string(block >> 10) + " KiB blocks", {CompressionFormat::kZlib, 9, 2}, block};
      PrintRow(Measure(config, backup, dir.File("blocks.gz"), options.repeat), input_mib,
               single.output_mib);
    }
  }

  // 3. Backup and compression one after the other, and overlapped.
  if (facts) {
    printf("\n  backup by the server, then compression, against compressing while it writes:\n");
    const bench::Environment login = {{"ISC_USER", "SYSDBA"},
                                      {"ISC_PASSWORD", bench::SysdbaPassword()}};
    for (size_t i : {size_t{1}, size_t{3}}) {
      // The server's own time now, with the database as warm as for the overlapped run.
      unlink(dir.File("alone.gbk").c_str());
      const RunResult gbak = Run({"gbak", "-b", "-se", "localhost:service_mgr",
                                  dir.File("bench.fdb"), dir.File("alone.gbk")},
                                 login);
      if (gbak.exit_code != 0) throw std::runtime_error("gbak failed");
      unlink(dir.File("alone.gbk").c_str());
      std::vector<std::string> argv = {self, "--follow"};
      for (const std::string& arg : ConfigArgs(configs[i])) argv.push_back(arg);
      argv.push_back(dir.File("bench.fdb"));
      argv.push_back(dir.File("follow.gbk"));
      argv.push_back(dir.File("follow.out"));
      const RunResult run = Run(argv, login);
      if (run.exit_code != 0) throw std::runtime_error("compressing while gbak writes failed");
      printf(
          "  %-26s gbak %.2f s + compression %.2f s = %.2f s; overlapped %.2f s "
          "(CPU %.2f s, peak RSS %.1f MiB, other load %.2f)\n",
          configs[i].name.c_str(), gbak.seconds, results[i].run.seconds,
          gbak.seconds + results[i].run.seconds, run.seconds, run.cpu_seconds, run.max_rss_mib,
          run.other_cpu_seconds / run.seconds);
    }
    unlink(dir.File("follow.gbk").c_str());
  }

  // 4. Every output read back by the tools users have.
  printf("\n");
  bool ok = true;
  for (const Measured& m : results) {
    const std::string what = m.config.name + ": ";
    if (m.config.settings.format == CompressionFormat::kZlib) {
      const bool inflated = bench::InflatesTo(m.output, backup);
      printf("  %-58s %s\n", (what + "zlib inflates it to the backup").c_str(),
             inflated ? "yes" : "NO");
      ok = ok && inflated;
      ok = Verify((what + "pigz -d gives the backup").c_str(),
                  {"sh", "-c", "pigz -dc '" + m.output + "' | cmp -s - '" + backup + "'"}) &&
           ok;
    } else {
      ok = Verify((what + "zstd -d gives the backup").c_str(),
                  {"sh", "-c", "zstd -qdc '" + m.output + "' | cmp -s - '" + backup + "'"}) &&
           ok;
    }
  }
  printf("  load average at the end: %.2f\n", LoadAverage());
  return ok ? 0 : 1;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "--idle") return 0;
  if (args.size() == 7 && args[0] == "--compress") return CompressStep(args);
  if (args.size() == 8 && args[0] == "--follow") return FollowStep(args);
  Options options;
  options.repeat = 1;
  auto own_option = [&options](const std::vector<std::string>& args, size_t& i) {
    if (args[i] == "--block-sizes") {
      options.block_sizes = true;
    } else if (args[i] == "--backup" && i + 1 < args.size()) {
      options.backup = args[++i];
    } else {
      return false;
    }
    return true;
  };
  if (!bench::ParseOptions(args,
                           "usage: parallel_compression_bench [--min-mb N] [--work-parent DIR] "
                           "[--keep] [--repeat N] [--block-sizes] [--backup FILE]\n",
                           options, own_option))
    return 2;
  return RunBenchmark(options);
}

}  // namespace
}  // namespace tarnby

int main(int argc, char** argv) {
  return tarnby::bench::RunMain("parallel_compression_bench", tarnby::Main, argc, argv);
}
