// Measures the daemon's backup compression (CompressFileTo) against gzip -9 on a real gbak
// backup that it makes itself on the local Firebird server, which must already run.
// Every measured step runs in a child process so that its peak memory is its own.
//
//   compression_bench [--min-mb N] [--work-parent DIR] [--keep]
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backup/compression.h"

namespace tarnby {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;
constexpr const char* kPasswordFile = "/etc/firebird/3.0/SYSDBA.password";

struct Options {
  double min_mib = 100;
  std::string work_parent;
  bool keep = false;
};

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  double seconds = 0;
  double cpu_seconds = 0;
  double max_rss_mib = 0;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs argv to its end; stdout goes to stdout_path when given.
RunResult Run(const std::vector<std::string>& argv, const Environment& env = {},
              const std::string& stdout_path = "") {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (!stdout_path.empty()) {
      int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(126);
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  RunResult result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.max_rss_mib = static_cast<double>(usage.ru_maxrss) * 1024.0 / kMiB;  // KiB on Linux
  return result;
}

void RunOrThrow(const std::vector<std::string>& argv, const Environment& env = {}) {
  RunResult result = Run(argv, env);
  if (result.exit_code != 0)
    throw std::runtime_error(argv[0] + " failed with exit code " +
                             std::to_string(result.exit_code));
}

std::string SysdbaPassword() {
  std::ifstream in(kPasswordFile);
  if (!in) throw std::runtime_error(std::string("cannot read ") + kPasswordFile);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ISC_PASSWORD=", 0) != 0) continue;
    std::string value = line.substr(13);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\''))
      value = value.substr(1, value.size() - 2);
    return value;
  }
  throw std::runtime_error(std::string("no ISC_PASSWORD in ") + kPasswordFile);
}

off_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  return st.st_size;
}

std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("cannot find /proc/self/exe");
  return std::string(path, static_cast<size_t>(n));
}

// A directory the server may write into; removed with everything in it at the end.
class WorkDir {
 public:
  WorkDir(const std::string& parent, bool keep) : keep_(keep) {
    std::string pattern = parent + "/tarnby-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("cannot create a directory in " + parent);
    path_ = pattern;
    struct passwd* firebird = getpwnam("firebird");
    if (firebird == nullptr || chown(path_.c_str(), firebird->pw_uid, firebird->pw_gid) != 0)
      throw std::runtime_error("cannot hand " + path_ + " to the user firebird");
  }
  ~WorkDir() {
    if (keep_) {
      printf("kept %s\n", path_.c_str());
      return;
    }
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool keep_;
};

// Rows of an order table: numbers and UUIDs that hardly compress, and text that
// repeats the way real descriptions do.
std::string InsertRowsSql(long from, long to) {
  std::string sql = R"(SET TERM ^;
EXECUTE BLOCK AS
DECLARE i INTEGER = {from};
BEGIN
  WHILE (i < {to}) DO BEGIN
    INSERT INTO orders VALUES (:i,
      'Customer ' || MOD(:i * 7919, 50000) || ' of region ' || MOD(:i, 17),
      RAND() * 100000, RAND(),
      DATEADD(MOD(:i * 37, 31536000) SECOND TO TIMESTAMP '2020-01-01 00:00:00'),
      UUID_TO_CHAR(GEN_UUID()),
      'Order ' || :i || ' shipped to warehouse ' || MOD(:i, 31) || '; status ' ||
      DECODE(MOD(:i, 4), 0, 'pending', 1, 'shipped', 2, 'delivered', 'returned') ||
      '. Items: ' || LPAD('', MOD(:i, 120), 'widget ') || ' ref ' || UUID_TO_CHAR(GEN_UUID()));
    i = i + 1;
  END
END^
SET TERM ;^
COMMIT;
)";
  sql.replace(sql.find("{from}"), 6, std::to_string(from));
  sql.replace(sql.find("{to}"), 4, std::to_string(to));
  return sql;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

// True when gz inflates (as a zlib stream) to exactly the bytes of original.
bool InflatesTo(const std::string& gz, const std::string& original) {
  std::ifstream compressed(gz, std::ios::binary), plain(original, std::ios::binary);
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  std::vector<char> in(1 << 16), out(1 << 16), expected(1 << 16);
  int result = Z_OK;
  bool same = true;
  while (same && result != Z_STREAM_END) {
    compressed.read(in.data(), static_cast<std::streamsize>(in.size()));
    stream.next_in = reinterpret_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(compressed.gcount());
    if (stream.avail_in == 0) break;
    while (same && stream.avail_in > 0 && result != Z_STREAM_END) {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      result = inflate(&stream, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END) same = false;
      size_t produced = out.size() - stream.avail_out;
      plain.read(expected.data(), static_cast<std::streamsize>(produced));
      if (static_cast<size_t>(plain.gcount()) != produced ||
          !std::equal(out.begin(), out.begin() + static_cast<long>(produced), expected.begin()))
        same = false;
    }
  }
  inflateEnd(&stream);
  return same && result == Z_STREAM_END && plain.peek() == EOF;
}

void PrintRow(const char* name, double input_mib, double output_mib, const RunResult& run) {
  printf("  %-22s %8.1f %7.2f %7.1f %9.2f %9.1f %6.2f:1 %6.1f%% %9.1f\n", name, run.seconds,
         input_mib / run.seconds, run.cpu_seconds, input_mib / run.cpu_seconds, output_mib,
         input_mib / output_mib, 100.0 * output_mib / input_mib, run.max_rss_mib);
}

constexpr const char* kCreateTableSql = R"(CREATE TABLE orders (id INTEGER NOT NULL PRIMARY KEY,
  customer VARCHAR(60), amount NUMERIC(12,2), ratio DOUBLE PRECISION, placed TIMESTAMP,
  token CHAR(36), note VARCHAR(400));
COMMIT;
)";

int RunBenchmark(const Options& options) {
  const std::string self = SelfPath();
  const Environment login = {{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", SysdbaPassword()}};
  WorkDir dir(options.work_parent, options.keep);
  const std::string database = dir.File("bench.fdb");
  const std::string backup = dir.File("bench.gbk");
  const double min_bytes = options.min_mib * kMiB;

  printf("Compression benchmark: tarnby CompressFileTo (zlib %s, level 9) against gzip -9\n",
         zlibVersion());

  // 1. A database whose backup is big enough; one backup shows the bytes per row.
  auto generation_start = std::chrono::steady_clock::now();
  WriteText(dir.File("create.sql"),
            "CREATE DATABASE 'localhost:" + database + "' PAGE_SIZE 16384;\n" + kCreateTableSql);
  RunOrThrow({"isql-fb", "-b", "-q", "-i", dir.File("create.sql")}, login);
  long rows = 0;
  long next = static_cast<long>(min_bytes * 1.1 / 270.0);  // about 270 bytes a row in gbak
  double generation_seconds = 0;
  RunResult gbak;
  for (int round = 0;; ++round) {
    if (round == 5) throw std::runtime_error("the backup stays below the wanted size");
    const long batch = 100000;
    for (long from = rows; from < rows + next; from += batch) {
      WriteText(dir.File("rows.sql"), "CONNECT 'localhost:" + database + "';\n" +
                                          InsertRowsSql(from, std::min(from + batch, rows + next)));
      RunOrThrow({"isql-fb", "-b", "-q", "-i", dir.File("rows.sql")}, login);
    }
    rows += next;
    generation_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - generation_start).count();
    unlink(backup.c_str());
    gbak = Run({"gbak", "-b", "-se", "localhost:service_mgr", database, backup}, login);
    if (gbak.exit_code != 0) throw std::runtime_error("gbak failed");
    double size = static_cast<double>(FileSize(backup));
    if (size >= min_bytes) break;
    next = static_cast<long>((min_bytes - size) * 1.1 / (size / static_cast<double>(rows))) + 1;
    generation_start = std::chrono::steady_clock::now();
  }
  const double input_mib = static_cast<double>(FileSize(backup)) / kMiB;
  printf("  database: %ld rows, %.1f MiB, filled in %.1f s\n", rows,
         static_cast<double>(FileSize(database)) / kMiB, generation_seconds);
  printf("  gbak backup through the service manager: %.1f MiB (%lld bytes) in %.1f s\n\n",
         input_mib, static_cast<long long>(FileSize(backup)), gbak.seconds);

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
  const char* tmp = getenv("TMPDIR");
  options.work_parent = tmp && *tmp ? tmp : "/tmp";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--min-mb" && i + 1 < args.size()) {
      options.min_mib = std::stod(args[++i]);
    } else if (args[i] == "--work-parent" && i + 1 < args.size()) {
      options.work_parent = args[++i];
    } else if (args[i] == "--keep") {
      options.keep = true;
    } else {
      fprintf(stderr, "usage: compression_bench [--min-mb N] [--work-parent DIR] [--keep]\n");
      return 2;
    }
  }
  return RunBenchmark(options);
}

}  // namespace
}  // namespace tarnby

int main(int argc, char** argv) {
  try {
    return tarnby::Main(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "compression_bench: %s\n", e.what());
    return 1;
  }
}
