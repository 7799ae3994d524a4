// Shared by the compression benchmarks: measured child processes (wall and CPU time,
// peak memory, the machine's load meanwhile), a work directory the database server may
// write into, and a real gbak backup of a generated database. One thread only.
#pragma once

#include <sys/types.h>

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
