// Shared by the compression benchmarks: measured child processes (wall and CPU time,
// peak memory, the machine's load meanwhile), a work directory the database server may
// write into, a real gbak backup of a generated database, and their common command-line
// options and main. One thread only.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tarnby::bench {

inline constexpr double kMiB = 1024.0 * 1024.0;

struct RunResult {
  int exit_code = -1;  // -1 when killed by a signal
  double seconds = 0;
  double cpu_seconds = 0;
  double max_rss_mib = 0;
  // CPU seconds the whole machine spent on anything else during the run (from
  // /proc/stat, less the child's own), and the number of processors it has.
  double other_cpu_seconds = 0;
  int processors = 1;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs argv (looked up in PATH) to its end; stdout goes to stdout_path when given.
RunResult Run(const std::vector<std::string>& argv, const Environment& env = {},
              const std::string& stdout_path = "");
// Throws unless argv exits with 0.
void RunOrThrow(const std::vector<std::string>& argv, const Environment& env = {});

std::string SysdbaPassword();
off_t FileSize(const std::string& path);
// This program's own file, for running a step of it in a child process.
std::string SelfPath();

// The options every such benchmark takes; a benchmark's own Options derive from it.
struct CommonOptions {
  double min_mib = 100;     // --min-mb N
  int repeat = 0;           // --repeat N, at least 1; 0: the benchmark has no --repeat
  std::string work_parent;  // --work-parent DIR; $TMPDIR or /tmp when not given
  bool keep = false;        // --keep
};

// A benchmark's own option: when args[i] is one, takes it (moving i onto its last
// value) and returns true.
using OwnOption = std::function<bool(const std::vector<std::string>& args, size_t& i)>;

// Parses the command line into options, whose fields hold the defaults: the common options
// and those own_option takes. On anything else prints usage (the whole line, "usage: "
// included) to stderr and returns false. A malformed number throws.
bool ParseOptions(const std::vector<std::string>& args, const char* usage, CommonOptions& options,
                  const OwnOption& own_option = {});

// A benchmark's main: runs main_body(argc, argv) and returns its exit code, or prints
// "<name>: <what>" to stderr and returns 1 when it throws.
int RunMain(const char* name, int (*main_body)(int, char**), int argc, char** argv);

// A directory the server may write into; removed with everything in it at the end
// unless kept.
class WorkDir {
 public:
  WorkDir(const std::string& parent, bool keep);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  bool keep_;
};

// True when the file gz inflates (as a zlib stream) to exactly the bytes of the file
// original, Adler-32 checked.
bool InflatesTo(const std::string& gz, const std::string& original);

struct BackupFacts {
  long rows = 0;
  double database_mib = 0;
  double generation_seconds = 0;
  RunResult gbak;
};

// Fills a new database in dir (order rows: numbers and UUIDs that hardly compress, text
// that repeats the way real descriptions do) until its gbak backup through the service
// manager is at least min_mib, and leaves that backup at dir/bench.gbk. The local server
// must run.
BackupFacts MakeBackup(const WorkDir& dir, double min_mib);
// "<dir>/bench.gbk", where MakeBackup leaves the backup.
std::string BackupPath(const WorkDir& dir);

}  // namespace tarnby::bench
