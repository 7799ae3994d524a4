// Load on a real remotetarnby: starts the program on a free local port over a
// temporary configuration, runs client threads for a fixed time with a mix of
// READCONFIG, ENUMENTRIES, GETBACKUPSERVICESTATUS and WRITECONFIG (a share of them
// on fresh connections), and prints throughput, latency, errors and the service's
// threads and descriptors before, at the peak and after.
//   remote_bench --server build/remote/remotetarnby [--threads 16] [--seconds 10]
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
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Handed on, with one added setting, as the started service's whole environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Gives -1 if the socket cannot be made or the connect fails, closing the socket in the latter
// case.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // TCP_NODELAY sends each short command line at once instead of letting Nagle's algorithm hold it
  // back, which would inflate the measured latency.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one command line and reads up to the end line; false on any failure.
bool Exchange(int fd, const std::string& line, std::string& reply) {
  // Command lines end with CRLF.
  const std::string out = line + "\r\n";
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
    return false;
  reply.clear();
  char buffer[4096];
  // A reply may arrive over several recv calls; it is complete when it is just the end line
  // ".\r\n" or ends with CRLF followed by that end line.
  while (!(reply == ".\r\n" || (reply.size() >= 5 && reply.ends_with("\r\n.\r\n")))) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // Zero means the service closed the connection, which counts as a failure like an error does.
    if (n <= 0) return false;
    reply.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// The error_code form yields an empty iteration instead of throwing when the directory cannot be
// read, so the count is then 0.
size_t CountEntries(const std::string& directory) {
  size_t count = 0;
  std::error_code error;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(directory, error))
    ++count;
  return count;
}

// Binding to port 0 lets the kernel pick an unused loopback port. It is read back and the socket
// is closed, so the service can bind the same number.
int FreePort() {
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

// One per client thread, written only by that thread and read after join, so it needs no locking.
struct ThreadResult {
  std::vector<double> latencies_us;
  long errors = 0;
  long fresh_connections = 0;
};

void RunClient(int port, int index, Clock::time_point end, ThreadResult& result) {
  // Seeded from the thread index, so each thread gets its own reproducible mix; index 2 seeds
  // 15839.
  std::mt19937 random(static_cast<unsigned>(index) * 7919u + 1u);
  const std::string entry = "bench" + std::to_string(index);
  // Each thread writes its own entry, so concurrent WRITECONFIGs do not target the same name.
  const std::string write = "WRITECONFIG*" + entry +
                            "*localhost*/var/lib/firebird/" + entry +
                            ".fdb*%N.gbk*SYSDBA*masterkey*%N.log*MetadataOnly*0*1";
  int fd = Connect(port);
  std::string reply;
  while (Clock::now() < end) {
    // 0–39 is READCONFIG, 40–59 ENUMENTRIES, 60–79 GETBACKUPSERVICESTATUS and 80–99 WRITECONFIG,
    // giving the 40/20/20/20 mix printed at the end.
    const unsigned pick = random() % 100;
    const std::string line = pick < 40   ? "READCONFIG*" + entry
                             : pick < 60 ? "ENUMENTRIES"
                             : pick < 80 ? "GETBACKUPSERVICESTATUS"
                                         : write;
    const bool fresh = random() % 20 == 0;  // one in twenty on a new connection
    // The clock starts before any reconnect, so a fresh connection's latency includes the connect.
    const auto start = Clock::now();
    // Also reconnects after an earlier failure left no socket; those reconnects count as fresh
    // too.
    if (fresh || fd < 0) {
      if (fd >= 0) ::close(fd);
      fd = Connect(port);
      ++result.fresh_connections;
    }
    // Only WRITECONFIG is checked for a specific reply, exactly "OK" and the end line; any other
    // command succeeds on any complete reply.
    const bool ok = fd >= 0 && Exchange(fd, line, reply) &&
                    !(line == write && reply != "OK\r\n.\r\n");
    const auto stop = Clock::now();
    // After a failure the socket is dropped so the next loop reconnects, and no latency is
    // recorded for the failed command.
    if (!ok) {
      ++result.errors;
      if (fd >= 0) ::close(fd);
      fd = -1;
      continue;
    }
    result.latencies_us.push_back(
        std::chrono::duration<double, std::micro>(stop - start).count());
  }
  if (fd >= 0) ::close(fd);
}

// Takes the lower nearest index. For example, 1000 samples at p = 0.99 give index floor(0.99 ×
// 999) = 989.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  int threads = 16;
  int seconds = 10;
  // Options are read in name–value pairs. Unknown names are skipped with their value, and a final
  // name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--server") server = argv[i + 1];
    else if (option == "--threads") threads = std::max(1, atoi(argv[i + 1]));
    else if (option == "--seconds") seconds = std::clamp(atoi(argv[i + 1]), 1, 120);
  }
  if (server.empty()) {
    fprintf(stderr, "usage: remote_bench --server PATH [--threads N] [--seconds S]\n");
    return 2;
  }

  char dir_template[] = "/tmp/remote-bench-XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const int port = FreePort();
  const std::string config = dir + "/tarnby.cfg", pid_file = dir + "/tarnby.pid";
  // Points the service's own settings file into the temporary directory, next to its configuration
  // and pid file.
  const std::string settings = "TARNBY_REMOTE_SETTINGS=" + dir + "/remotetarnby.cfg";
  const std::string port_text = std::to_string(port);
  std::vector<const char*> args = {server.c_str(), "-c", config.c_str(), "-p", pid_file.c_str(),
                                   "-l", port_text.c_str(), nullptr};
  std::vector<char*> env;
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
  // Polls for up to 500 × 10 ms, about five seconds, until the service accepts a connection.
  for (int i = 0; i < 500 && (probe = Connect(port)) < 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (probe < 0) {
    fprintf(stderr, "the service does not answer on port %d\n", port);
    kill(pid, SIGKILL);
    return 1;
  }
  ::close(probe);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the probe's thread ends

  // In /proc, the task directory has one entry per thread of the service and the fd directory one
  // per open descriptor.
  const std::string proc = "/proc/" + std::to_string(pid);
  const size_t threads_before = CountEntries(proc + "/task");
  const size_t fds_before = CountEntries(proc + "/fd");

  // Sized before any thread starts, so the references handed to the threads stay valid.
  std::vector<ThreadResult> results(static_cast<size_t>(threads));
  std::vector<std::thread> clients;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (int i = 0; i < threads; ++i)
    clients.emplace_back(RunClient, port, i, end, std::ref(results[static_cast<size_t>(i)]));
  size_t threads_peak = 0, fds_peak = 0;
  // Samples every 100 ms while the clients run, so a short-lived peak between samples can be
  // missed.
  while (Clock::now() < end) {
    threads_peak = std::max(threads_peak, CountEntries(proc + "/task"));
    fds_peak = std::max(fds_peak, CountEntries(proc + "/fd"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (std::thread& client : clients) client.join();

  // Connection threads end once their clients have gone.
  size_t threads_after = 0, fds_after = 0;
  // Waits up to 100 × 50 ms for the thread and descriptor counts to fall back to their starting
  // values.
  for (int i = 0; i < 100; ++i) {
    threads_after = CountEntries(proc + "/task");
    fds_after = CountEntries(proc + "/fd");
    if (threads_after <= threads_before && fds_after <= fds_before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::vector<double> all;
  long errors = 0, fresh = 0;
  for (const ThreadResult& r : results) {
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
    errors += r.errors;
    fresh += r.fresh_connections;
  }
  std::sort(all.begin(), all.end());

  // SIGINT asks the service to stop, and its exit status is printed below.
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  std::filesystem::remove_all(dir);

  printf("remotetarnby on 127.0.0.1:%d, %d client threads for %d s\n", port, threads, seconds);
  printf("  mix: 40%% READCONFIG, 20%% ENUMENTRIES, 20%% GETBACKUPSERVICESTATUS, 20%% WRITECONFIG;"
         " 5%% on a fresh connection\n");
  // The rate divides by the requested seconds, not by the measured run time.
  printf("  commands:        %zu (%.0f per second)\n", all.size(),
         static_cast<double>(all.size()) / seconds);
  printf("  latency median:  %.0f us\n", Percentile(all, 0.5));
  printf("  latency p99:     %.0f us\n", Percentile(all, 0.99));
  printf("  latency max:     %.0f us\n", all.empty() ? 0.0 : all.back());
  printf("  errors:          %ld\n", errors);
  printf("  new connections: %ld\n", fresh);
  printf("  service threads: %zu before, %zu peak, %zu after\n", threads_before, threads_peak,
         threads_after);
  printf("  service fds:     %zu before, %zu peak, %zu after\n", fds_before, fds_peak, fds_after);
  printf("  exit after SIGINT: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  // The benchmark fails if any command failed.
  return errors == 0 ? 0 : 1;
}
