// Cost of reading the configuration: a backup round over 1 000 and 10 000 entries
// that are all skipped (so only the configuration is read), and the memory of a
// real remotetarnby while 50 clients read entries of a 10 000-entry file at once.
//   config_bench --server build/remote/remotetarnby [--readers 50] [--seconds 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/backup_round.h"
#include "config/ini_cache.h"
#include "config/locations.h"
#include "config/password_scrambler.h"

// BenchRemote hands the server this process's own environment plus one added variable, so it needs
// the raw environment array for posix_spawn.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// A file like one a site with count databases would keep; every entry skipped.
std::string ConfigText(int count) {
  // Every entry has Skip=1, so a backup round reads the configuration but backs nothing up; the
  // text grows linearly with count.
  std::string text = "[Defaults]\nBackupDir=/var/backups/firebird/\nBackupExtension=.fbk\n\n"
                     "[Schedule]\nTime=02:30:00\n\n";
  for (int i = 0; i < count; ++i) {
    char name[32];
    // Zero-padded to five digits, e.g. i = 42 gives db00042; BenchRemote's readers build names the
    // same way, so they ask for entries that exist.
    snprintf(name, sizeof name, "db%05d", i);
    text += std::string("[") + name + "]\nServerName=localhost\nPath=/var/lib/firebird/data/" +
            name + ".fdb\nBackupFile=%E-%D.fbk\nLogFile=1\nUserName=SYSDBA\nPassword=*+*" +
            tarnby::ScramblePassword("masterkey", tarnby::kScramblingKey, 0, 5) +
            "\nOptions=IgnoreLimbo\nCompress=1\nSkip=1\nDaysOfWeek=0\n\n";
  }
  return text;
}

void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before ConfigStartup reads it; write errors go unreported.
  std::ofstream(path, std::ios::binary) << text;
}

void PointConfigAt(const std::string& path) {
  // Mutable copies, because argv needs char*; ConfigStartup sees the command line "config_bench -c
  // path".
  std::string prog = "config_bench", flag = "-c", file = path;
  char* argv[] = {prog.data(), flag.data(), file.data(), nullptr};
  tarnby::ConfigStartup(3, argv);
}

void BenchRound(const std::string& dir, int count) {
  const std::string path = dir + "/round-" + std::to_string(count) + ".cfg";
  WriteText(path, ConfigText(count));
  PointConfigAt(path);
  int errors = 0;
  tarnby::BackupRoundOptions options;
  options.on_error = [&](const std::string&) { ++errors; };
  tarnby::BackupRound round(std::move(options));
  // Snapshot taken after the round is built, so only the parses done by Run are counted.
  const uint64_t parses = tarnby::IniParseCount();
  const auto start = Clock::now();
  round.Run();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // Sizes here are in MB of 10^6 bytes.
  printf("  %6d skipped entries: %8.3f s  (%llu parses, %d errors, file %.1f MB)\n", count,
         seconds, static_cast<unsigned long long>(tarnby::IniParseCount() - parses), errors,
         static_cast<double>(std::filesystem::file_size(path)) / 1e6);
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When socket fails, connect is never tried; both failures return -1, which BenchRemote's
  // startup loop treats as "not yet listening".
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Disables Nagle's algorithm so each short request line is sent at once instead of waiting to be
  // coalesced.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool Exchange(int fd, const std::string& line, std::string& reply) {
  const std::string out = line + "\r\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
    return false;
  reply.clear();
  char buffer[4096];
  // A reply is complete when it is a lone dot line or ends with one; a closed or failed connection
  // returns false.
  while (!(reply == ".\r\n" || (reply.size() >= 5 && reply.ends_with("\r\n.\r\n")))) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

int FreePort() {
  // Binding port 0 lets the kernel pick an unused loopback port, which getsockname reads back
  // before the socket is closed and the number handed to the server.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); -1 when unreadable.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field + ":", 0) == 0) return atol(line.c_str() + field.size() + 1);
  return -1;
}

size_t CountEntries(const std::string& directory) {
  size_t count = 0;
  std::error_code error;
  // The error_code overload yields 0 instead of throwing when the directory is gone;
  // /proc/PID/task holds one entry per thread.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(directory, error))
    ++count;
  return count;
}

int BenchRemote(const std::string& server, const std::string& dir, int readers, int seconds) {
  constexpr int kEntries = 10000;
  const std::string config = dir + "/remote.cfg", pid_file = dir + "/tarnby.pid";
  WriteText(config, ConfigText(kEntries));
  const int port = FreePort();
  const std::string port_text = std::to_string(port);
  const std::string settings = "TARNBY_REMOTE_SETTINGS=" + dir + "/remotetarnby.cfg";
  std::vector<const char*> args = {server.c_str(), "-c", config.c_str(), "-p", pid_file.c_str(),
                                   "-l", port_text.c_str(), nullptr};
  std::vector<char*> env;
  // The copy ends with the added variable and the terminating nullptr that posix_spawn requires.
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(const_cast<char*>(settings.c_str()));
  env.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, server.c_str(), nullptr, nullptr, const_cast<char**>(args.data()),
                  env.data()) != 0) {
    fprintf(stderr, "cannot start %s\n", server.c_str());
    return 1;
  }
  int probe = -1;
  // Up to 500 tries 10 ms apart, about five seconds, for the server to start listening.
  for (int i = 0; i < 500 && (probe = Connect(port)) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (probe < 0) {
    fprintf(stderr, "the service does not answer on port %d\n", port);
    kill(pid, SIGKILL);
    return 1;
  }
  ::close(probe);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const long rss_before = StatusKb(pid, "VmRSS");

  // Every reader connects first, then all start together and read different
  // entries until the time is up.
  std::atomic<int> connected{0}, failures{0};
  std::atomic<long> replies{0};
  std::atomic<bool> go{false};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int r = 0; r < readers; ++r) {
    // r is captured by value because the loop variable moves on; everything else is by reference
    // and outlives the threads, which are joined below.
    clients.emplace_back([&, r] {
      int fd = Connect(port);
      // Counted even when Connect failed, so the wait for all readers cannot hang; such a reader
      // skips the loop and counts a failure below.
      ++connected;
      while (!go) std::this_thread::yield();
      std::string reply;
      for (int k = 0; fd >= 0 && Clock::now() < end; ++k) {
        char name[32];
        // Spreads readers over the file: reader 0 asks for db00000, db00031, …, reader 1 starts at
        // db00197.
        snprintf(name, sizeof name, "db%05d", (r * 197 + k * 31) % kEntries);
        // Every generated entry has UserName=SYSDBA, so a reply lacking it counts as a failure.
        if (!Exchange(fd, std::string("READCONFIG*") + name, reply) ||
            reply.find("SYSDBA") == std::string::npos) {
          ++failures;
          break;
        }
        ++replies;
      }
      if (fd >= 0) ::close(fd);
      else ++failures;
    });
  }
  while (connected < readers) std::this_thread::yield();
  go = true;
  long rss_peak = 0;
  size_t threads_peak = 0;
  // Sampled every 20 ms, which can miss a short peak; VmHWM below gives the kernel's own maximum.
  while (Clock::now() < end) {
    rss_peak = std::max(rss_peak, StatusKb(pid, "VmRSS"));
    threads_peak = std::max(threads_peak, CountEntries("/proc/" + std::to_string(pid) + "/task"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (std::thread& client : clients) client.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // connection threads end
  const long rss_after = StatusKb(pid, "VmRSS");
  const long hwm = StatusKb(pid, "VmHWM");

  // SIGINT lets the server shut down on its own; waitpid reaps it before the report.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);

  printf("remotetarnby, %d-entry file (%.1f MB), %d concurrent READCONFIG readers for %d s\n",
         kEntries, static_cast<double>(std::filesystem::file_size(config)) / 1e6, readers,
         seconds);
  printf("  replies:            %ld (%.0f per second), %d failures\n", replies.load(),
         static_cast<double>(replies.load()) / seconds, failures.load());
  printf("  service threads:    %zu peak\n", threads_peak);
  printf("  RSS before:         %7.1f MB\n", rss_before / 1024.0);
  printf("  RSS peak (VmHWM):   %7.1f MB (sampled %.1f MB)\n", hwm / 1024.0, rss_peak / 1024.0);
  printf("  RSS after the load: %7.1f MB\n", rss_after / 1024.0);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  int readers = 50;
  int seconds = 5;
  // Options are read in pairs; an unknown option is skipped with its value and a trailing lone
  // argument is ignored. A non-number reads as 0 and is clamped to 1.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--server") server = argv[i + 1];
    else if (option == "--readers") readers = std::clamp(atoi(argv[i + 1]), 1, 500);
    else if (option == "--seconds") seconds = std::clamp(atoi(argv[i + 1]), 1, 120);
  }

  char dir_template[] = "/tmp/config-bench-XXXXXX";
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory.
  const std::string dir = mkdtemp(dir_template);
  printf("backup round over a configuration whose entries are all skipped\n");
  // Each count writes its own file, so the rounds do not share a configuration.
  for (int count : {1000, 3000, 10000}) BenchRound(dir, count);
  int result = 0;
  // The remote part runs only when --server names the binary; the temporary directory is removed
  // either way.
  if (!server.empty()) result = BenchRemote(server, dir, readers, seconds);
  std::filesystem::remove_all(dir);
  return result;
}
