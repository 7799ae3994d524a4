/*
 * Supports benchmark programs. Run starts a command and measures its wall time, its CPU time, its
 * peak memory and the CPU that the rest of the machine used meanwhile. MakeBackup builds a
 * Firebird database in a WorkDir owned by the firebird user: it inserts generated rows through
 * isql-fb in batches and backs the database up with gbak, repeating until the backup reaches a
 * wanted size. Other helpers read the SYSDBA password, parse the shared options and check that a
 * zlib file inflates to its source byte for byte.
 */
#include "bench/bench_backup.h"

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tarnby::bench {
namespace {

// Read by SysdbaPassword.
constexpr const char* kPasswordFile = "/etc/firebird/3.0/SYSDBA.password";

// Busy CPU seconds of the whole machine so far (every processor, every process), from
// the first line of /proc/stat; idle and I/O wait do not count.
double MachineBusySeconds() {
  // Reads only the first nine fields of the aggregate line. If the file cannot be read, all
  // counters stay zero and the result is 0.
  std::ifstream stat("/proc/stat");
  std::string cpu;
  unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0,
                     steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  // The counters are in clock ticks: 250000 busy ticks at 100 ticks a second give 2500 seconds.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return static_cast<double>(user + nice + system + irq + softirq + steal) / ticks;
}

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
  // Each placeholder is replaced once; 6 and 4 are the lengths of "{from}" and "{to}". The loop
  // covers from up to, but not including, to.
  sql.replace(sql.find("{from}"), 6, std::to_string(from));
  sql.replace(sql.find("{to}"), 4, std::to_string(to));
  return sql;
}

constexpr const char* kCreateTableSql = R"(CREATE TABLE orders (id INTEGER NOT NULL PRIMARY KEY,
  customer VARCHAR(60), amount NUMERIC(12,2), ratio DOUBLE PRECISION, placed TIMESTAMP,
  token CHAR(36), note VARCHAR(400));
COMMIT;
)";

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // A failed flush throws, so a script that could not be written is never run.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const Environment& env,
              const std::string& stdout_path) {
  const double busy_before = MachineBusySeconds();
  auto start = std::chrono::steady_clock::now();
  // The clock and the machine counter are read before fork, so the measurement includes creating
  // the process.
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Runs in the child only: the given variables are added to the inherited environment and
    // replace any with the same name.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (!stdout_path.empty()) {
      // The dup2 copy on stdout does not carry close-on-exec, so the redirect survives execvp
      // while fd itself closes.
      int fd = open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      // The parent sees 126 when the redirect fails and 127 when exec fails, as ordinary exit
      // codes.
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
  // Retried on EINTR; wait4 also fills in the child's resource usage for the figures below.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  RunResult result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A child killed by a signal reports -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  result.max_rss_mib = static_cast<double>(usage.ru_maxrss) * 1024.0 / kMiB;  // KiB on Linux
  // This is the machine's busy time during the run minus the child's own CPU time, clamped so it
  // never goes below zero.
  result.other_cpu_seconds = std::max(0.0, MachineBusySeconds() - busy_before - result.cpu_seconds);
  // Falls back to 1 if sysconf reports no processors or fails with -1.
  result.processors = static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
  return result;
}

void RunOrThrow(const std::vector<std::string>& argv, const Environment& env) {
  RunResult result = Run(argv, env);
  // Any exit code other than 0 throws, including -1 for a killed child.
  if (result.exit_code != 0)
    throw std::runtime_error(argv[0] + " failed with exit code " +
                             std::to_string(result.exit_code));
}

std::string SysdbaPassword() {
  std::ifstream in(kPasswordFile);
  if (!in) throw std::runtime_error(std::string("cannot read ") + kPasswordFile);
  for (std::string line; std::getline(in, line);) {
    // Only lines starting with ISC_PASSWORD= count, and the first one wins; 13 is that prefix's
    // length.
    if (line.rfind("ISC_PASSWORD=", 0) != 0) continue;
    std::string value = line.substr(13);
    // A value starting with a quote loses its first and last characters: 'abc' becomes abc.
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
  // readlink does not add a terminator, so the string is built from n; a longer path is cut at
  // 4095 bytes.
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("cannot find /proc/self/exe");
  return std::string(path, static_cast<size_t>(n));
}

WorkDir::WorkDir(const std::string& parent, bool keep) : keep_(keep) {
  // mkdtemp replaces the six X's in place, so pattern becomes the created path.
  std::string pattern = parent + "/tarnby-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("cannot create a directory in " + parent);
  path_ = pattern;
  struct passwd* firebird = getpwnam("firebird");
  // The directory is handed to the firebird account, under which the server creates the database
  // and backup files here.
  if (firebird == nullptr || chown(path_.c_str(), firebird->pw_uid, firebird->pw_gid) != 0)
    throw std::runtime_error("cannot hand " + path_ + " to the user firebird");
}

WorkDir::~WorkDir() {
  if (keep_) {
    printf("kept %s\n", path_.c_str());
    return;
  }
  // Removal errors are ignored because a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool ParseOptions(const std::vector<std::string>& args, const char* usage, CommonOptions& options,
                  const OwnOption& own_option) {
  const char* tmp = getenv("TMPDIR");
  // TMPDIR is used when it is set and non-empty; otherwise /tmp.
  options.work_parent = tmp && *tmp ? tmp : "/tmp";
  for (size_t i = 0; i < args.size(); ++i) {
    // Options that take a value match only when a value follows; otherwise the argument falls
    // through to own_option or to the usage text.
    const bool has_value = i + 1 < args.size();
    if (args[i] == "--min-mb" && has_value) {
      options.min_mib = std::stod(args[++i]);
    } else if (args[i] == "--work-parent" && has_value) {
      options.work_parent = args[++i];
    } else if (args[i] == "--repeat" && has_value && options.repeat > 0) {
      // Values below 1 become 1. The option is taken only while repeat is positive, so a caller
      // that starts it at 0 leaves --repeat to own_option.
      options.repeat = std::max(1, std::stoi(args[++i]));
    } else if (args[i] == "--keep") {
      options.keep = true;
    } else if (!own_option || !own_option(args, i)) {
      fprintf(stderr, "%s", usage);
      return false;
    }
  }
  return true;
}

int RunMain(const char* name, int (*main_body)(int, char**), int argc, char** argv) {
  try {
    // Any std::exception escaping main_body is printed with the program name and becomes exit code
    // 1.
    return main_body(argc, argv);
  } catch (const std::exception& e) {
    fprintf(stderr, "%s: %s\n", name, e.what());
    return 1;
  }
}

std::string BackupPath(const WorkDir& dir) { return dir.File("bench.gbk"); }

BackupFacts MakeBackup(const WorkDir& dir, double min_mib) {
  // The login goes through the environment of every isql-fb and gbak run.
  const Environment login = {{"ISC_USER", "SYSDBA"}, {"ISC_PASSWORD", SysdbaPassword()}};
  const std::string database = dir.File("bench.fdb");
  const std::string backup = BackupPath(dir);
  const double min_bytes = min_mib * kMiB;

  auto generation_start = std::chrono::steady_clock::now();
  WriteText(dir.File("create.sql"),
            "CREATE DATABASE 'localhost:" + database + "' PAGE_SIZE 16384;\n" + kCreateTableSql);
  RunOrThrow({"isql-fb", "-b", "-q", "-i", dir.File("create.sql")}, login);
  BackupFacts facts;
  // First estimate of rows: 100 MiB wanted gives 104857600 × 1.1 / 270 ≈ 427197 rows.
  long next = static_cast<long>(min_bytes * 1.1 / 270.0);  // about 270 bytes a row in gbak
  for (int round = 0;; ++round) {
    if (round == 5) throw std::runtime_error("the backup stays below the wanted size");
    const long batch = 100000;
    // Rows are inserted in batches of 100000 per isql-fb run, and the last batch stops at rows +
    // next.
    for (long from = facts.rows; from < facts.rows + next; from += batch) {
      WriteText(dir.File("rows.sql"),
                "CONNECT 'localhost:" + database + "';\n" +
                    InsertRowsSql(from, std::min(from + batch, facts.rows + next)));
      RunOrThrow({"isql-fb", "-b", "-q", "-i", dir.File("rows.sql")}, login);
    }
    facts.rows += next;
    // Only generation time accumulates, because the clock restarts after gbak; the first round
    // also includes creating the database.
    facts.generation_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - generation_start).count();
    // The earlier round's backup is removed so gbak writes a fresh file; a missing file is
    // ignored.
    unlink(backup.c_str());
    facts.gbak = Run({"gbak", "-b", "-se", "localhost:service_mgr", database, backup}, login);
    if (facts.gbak.exit_code != 0) throw std::runtime_error("gbak failed");
    double size = static_cast<double>(FileSize(backup));
    if (size >= min_bytes) break;
    next =
        static_cast<long>((min_bytes - size) * 1.1 / (size / static_cast<double>(facts.rows))) + 1;
    generation_start = std::chrono::steady_clock::now();
  }
  // The database size is taken once, after the last round.
  facts.database_mib = static_cast<double>(FileSize(database)) / kMiB;
  return facts;
}

// True when gz inflates (as a zlib stream) to exactly the bytes of original.
bool InflatesTo(const std::string& gz, const std::string& original) {
  std::ifstream compressed(gz, std::ios::binary), plain(original, std::ios::binary);
  z_stream stream{};
  // A stream that cannot be set up counts as a mismatch.
  if (inflateInit(&stream) != Z_OK) return false;
  std::vector<char> in(1 << 16), out(1 << 16), expected(1 << 16);
  int result = Z_OK;
  bool same = true;
  while (same && result != Z_STREAM_END) {
    compressed.read(in.data(), static_cast<std::streamsize>(in.size()));
    stream.next_in = reinterpret_cast<Bytef*>(in.data());
    stream.avail_in = static_cast<uInt>(compressed.gcount());
    // Compressed data that runs out before the stream end leaves result short of Z_STREAM_END, so
    // the function returns false.
    if (stream.avail_in == 0) break;
    while (same && stream.avail_in > 0 && result != Z_STREAM_END) {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      result = inflate(&stream, Z_NO_FLUSH);
      if (result != Z_OK && result != Z_STREAM_END) same = false;
      size_t produced = out.size() - stream.avail_out;
      // Each piece of inflated output is compared with the same number of bytes read next from the
      // original.
      plain.read(expected.data(), static_cast<std::streamsize>(produced));
      if (static_cast<size_t>(plain.gcount()) != produced ||
          !std::equal(out.begin(), out.begin() + static_cast<long>(produced), expected.begin()))
        same = false;
    }
  }
  inflateEnd(&stream);
  // The stream must reach its end with every byte matching and nothing left in the original, so an
  // original that is longer also fails.
  return same && result == Z_STREAM_END && plain.peek() == EOF;
}

}  // namespace tarnby::bench
