#include "remote/command_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include "remote/line_reader.h"
#include "remote/param_splitter.h"

namespace tarnby {

namespace {

// Size of one receive; also the most a connection buffers beyond a maximal line.
constexpr std::size_t kReceiveChunk = 32768;
// Pause before accepting again when the process or system is out of descriptors
// or memory: the pending connection would wake poll at once and spin.
constexpr int kAcceptBackoffMs = 100;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  int Get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

struct IPv4Network {
  uint32_t address;  // host byte order, host bits cleared
  uint32_t mask;

  bool Contains(uint32_t host) const { return (host & mask) == address; }
};

std::optional<uint32_t> ParseIPv4(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return ntohl(address.s_addr);
}

// "a.b.c.d" or "a.b.c.d/bits".
std::optional<IPv4Network> ParseIPv4Network(const std::string& text) {
  std::size_t slash = text.find('/');
  std::optional<uint32_t> host = ParseIPv4(text.substr(0, slash));
  if (!host) return std::nullopt;
  int bits = 32;
  if (slash != std::string::npos) {
    std::string digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 2 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
      return std::nullopt;
    }
    bits = std::stoi(digits);
    if (bits > 32) return std::nullopt;
  }
  uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return IPv4Network{*host & mask, mask};
}

std::string AddressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// Writes all of data; 0 or the errno that stopped it.
int SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return 0;
}

bool IsDisconnect(int code) { return code == EPIPE || code == ECONNRESET; }

}  // namespace

std::string FormatResponse(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line == "." ? ".." : line;
    out += "\r\n";
  }
  out += ".\r\n";
  return out;
}

// State of one run. The listener and every connection thread hold it, so
// threads that outlive a timed-out Stop still find what they use.
struct CommandServerState {
  std::vector<CommandHandler> handlers;
  std::vector<IPv4Network> allowed;
  int max_connections = 0;
  std::chrono::milliseconds idle_timeout{0};
  std::function<void(const std::string&, const std::string&)> on_failure;
  UniqueFd listen_socket;
  UniqueFd wake;  // eventfd that wakes the listener to stop
  // Requested by Stop: every connection shuts its socket down, so its thread sees
  // end of file or a failed send and leaves.
  std::stop_source end_connections;

  std::mutex mutex;  // guards open_connections
  std::condition_variable all_closed;
  std::size_t open_connections = 0;  // each counted until its socket is closed

  bool Admits(const sockaddr_in& peer) const {
    if (allowed.empty()) return true;
    uint32_t host = ntohl(peer.sin_addr.s_addr);
    for (const IPv4Network& network : allowed) {
      if (network.Contains(host)) return true;
    }
    return false;
  }
};

namespace {

// Waits until fd can be read or the deadline passes: true when readable (or
// closed), false at the deadline.
bool WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    const int ready =
        ::poll(&readable, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read that follows reports it
  }
}

const CommandHandler* FindHandler(const CommandServerState& shared, std::string_view line,
                                  std::string_view& param_text) {
  for (const CommandHandler& candidate : shared.handlers) {
    std::optional<std::string_view> match =
        MatchCommand(line, candidate.command, candidate.command_delimiter);
    if (match) {
      param_text = *match;
      return &candidate;
    }
  }
  return nullptr;
}

// Runs the command loop of one connection. nullopt when the client went away,
// otherwise why the connection is being ended.
std::optional<std::string> RunConnection(const CommandServerState& shared, int fd,
                                         const std::string& peer) {
  using Clock = std::chrono::steady_clock;
  const bool timed = shared.idle_timeout.count() > 0;
  // Counts from accepting and from the end of each command: a client waiting for
  // a slow reply is not idle.
  Clock::time_point deadline = Clock::now() + shared.idle_timeout;
  LineReader reader;
  std::string chunk(kReceiveChunk, '\0');
  for (;;) {
    LineScan scan = reader.Next();
    if (scan.status == LineStatus::kTooLong) return "Max line length exceeded.";
    if (scan.status == LineStatus::kIncomplete) {
      if (timed && !WaitReadable(fd, deadline)) {
        return Format("No complete line for %lld ms: idle time-out.",
                      static_cast<long long>(shared.idle_timeout.count()));
      }
      ssize_t received = ::recv(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (received == 0) return std::nullopt;  // bytes of an unfinished line are dropped
      if (received < 0) {
        if (errno == EINTR) continue;
        if (IsDisconnect(errno)) return std::nullopt;
        return SysErrorMessage(errno);
      }
      reader.Append(std::string_view(chunk.data(), static_cast<std::size_t>(received)));
      continue;
    }
    if (scan.line.empty()) {
      deadline = Clock::now() + shared.idle_timeout;
      continue;
    }

    std::string_view param_text;
    const CommandHandler* handler = FindHandler(shared, scan.line, param_text);
    if (handler == nullptr) return "No command handler found.";

    CommandContext context;
    context.handler = handler;
    context.raw_line = scan.line;
    context.unparsed_params = param_text;
    if (handler->parse_params) context.params = SplitParams(param_text, handler->param_delimiter);
    context.peer_address = peer;
    try {
      if (handler->run) handler->run(context);
    } catch (const std::exception& e) {
      return std::string(e.what());
    } catch (...) {
      return std::string("Unknown error in command handler.");
    }

    if (!context.response.empty()) {
      int error = SendAll(fd, FormatResponse(context.response));
      if (error == EAGAIN || error == EWOULDBLOCK) {
        return Format("Reply not taken for %lld ms: idle time-out.",
                      static_cast<long long>(shared.idle_timeout.count()));
      }
      if (error != 0) {
        if (IsDisconnect(error)) return std::nullopt;
        return SysErrorMessage(error);
      }
    }
    if (handler->disconnect) return std::nullopt;
    deadline = Clock::now() + shared.idle_timeout;
  }
}

// Body of a connection thread: serve, report a failure, close and leave the count.
void ServeConnection(std::shared_ptr<CommandServerState> shared, UniqueFd socket,
                     std::string peer) {
  std::optional<std::string> failure;
  {
    std::stop_callback end(shared->end_connections.get_token(),
                           [fd = socket.Get()] { ::shutdown(fd, SHUT_RDWR); });
    try {
      failure = RunConnection(*shared, socket.Get(), peer);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "Unknown error.";
    }
  }  // a running callback has finished here, so it never shuts down a number reused later
  if (failure && shared->on_failure) {
    try {
      shared->on_failure(peer, *failure);
    } catch (...) {
    }
  }
  socket.Reset();
  std::lock_guard<std::mutex> lock(shared->mutex);
  --shared->open_connections;
  shared->all_closed.notify_all();
}

void Admit(const std::shared_ptr<CommandServerState>& shared, UniqueFd connection,
           const sockaddr_in& peer) {
  if (!shared->Admits(peer)) return;  // closed at once, nothing sent
  if (shared->idle_timeout.count() > 0) {
    // A client that never reads its replies would otherwise hold its thread in send.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(shared->idle_timeout);
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(seconds.count());
    limit.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(shared->idle_timeout - seconds)
            .count());
    if (::setsockopt(connection.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) return;
  }
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->max_connections > 0 &&
        shared->open_connections >= static_cast<std::size_t>(shared->max_connections)) {
      return;
    }
    ++shared->open_connections;
  }
  try {
    // Detached: the thread ends the connection, leaves the count and is reaped by the
    // system on exit; Stop waits on the count, not on the threads.
    std::thread(ServeConnection, shared, std::move(connection), AddressText(peer)).detach();
  } catch (const std::exception&) {
    // Out of threads: refuse this one (its socket is closed by now), keep serving the others.
    std::lock_guard<std::mutex> lock(shared->mutex);
    --shared->open_connections;
  }
}

void WaitForWake(const CommandServerState& shared, int timeout_ms) {
  pollfd wake{shared.wake.Get(), POLLIN, 0};
  ::poll(&wake, 1, timeout_ms);
}

// The listener's loop: accept, filter, start a thread per admitted connection.
void Listen(std::stop_token stop, std::shared_ptr<CommandServerState> shared) {
  // The request comes from the thread calling Stop; the eventfd wakes the poll below.
  std::stop_callback wake_up(stop, [&shared] {
    uint64_t one = 1;
    while (::write(shared->wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  });
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{shared->listen_socket.Get(), POLLIN, 0}, {shared->wake.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      WaitForWake(*shared, kAcceptBackoffMs);
      continue;
    }
    if (fds[1].revents != 0) return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(shared->listen_socket.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        WaitForWake(*shared, kAcceptBackoffMs);
      }
      continue;  // EINTR, ECONNABORTED, EAGAIN and the like: try the next one
    }
    Admit(shared, UniqueFd(fd), peer);
  }
}

}  // namespace

CommandServer::~CommandServer() {
  try {
    Stop();
  } catch (const std::exception&) {
    // Remaining connection threads hold the shared state; nothing here is left dangling.
  }
}

void CommandServer::RequireStopped(const char* what) const {
  if (Running())
    RaiseAssertion(Format("%s while the server is running", what), "CommandServer", __LINE__);
}

void CommandServer::SetOptions(CommandServerOptions options) {
  RequireStopped("SetOptions");
  options_ = std::move(options);
}

void CommandServer::SetPort(int port) {
  RequireStopped("SetPort");
  options_.port = port;
}

void CommandServer::AddHandler(CommandHandler handler) {
  RequireStopped("AddHandler");
  if (handler.command.empty())
    RaiseAssertion("Command handler without a command word", "CommandServer", __LINE__);
  handlers_.push_back(std::move(handler));
}

std::size_t CommandServer::ConnectionCount() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->open_connections;
}

void CommandServer::Start() {
  if (Running()) return;
  const CommandServerOptions& o = options_;

  auto shared = std::make_shared<CommandServerState>();
  shared->handlers = handlers_;
  shared->max_connections = o.max_connections;
  shared->idle_timeout = o.idle_timeout;
  shared->on_failure = o.on_connection_failure;
  for (const std::string& client : o.allowed_clients) {
    std::optional<IPv4Network> network = ParseIPv4Network(client);
    if (!network)
      throw SocketError(Format("Invalid allowed client address \"%s\".", client.c_str()));
    shared->allowed.push_back(*network);
  }
  std::optional<uint32_t> bind_address = ParseIPv4(o.bind_address);
  if (!bind_address)
    throw SocketError(Format("Invalid bind address \"%s\".", o.bind_address.c_str()));
  if (o.port < 0 || o.port > 65535) {
    throw SocketError(Format("Invalid port %d.", o.port));
  }
  if (o.idle_timeout.count() < 0) {
    throw SocketError(
        Format("Invalid idle time-out %lld ms.", static_cast<long long>(o.idle_timeout.count())));
  }

  // 1. One binding on the bind address at the port.
  UniqueFd listen_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listen_socket.Get() < 0) {
    throw SocketError(Format("Could not create socket. %s", SysErrorMessage(errno).c_str()));
  }
  int on = 1;
  if (::setsockopt(listen_socket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    throw SocketError(Format("Could not set socket option. %s", SysErrorMessage(errno).c_str()));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(*bind_address);
  address.sin_port = htons(static_cast<uint16_t>(o.port));
  if (::bind(listen_socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    if (errno == EADDRINUSE) {
      throw SocketError("Could not bind socket. Address and port are already in use.");
    }
    throw SocketError(Format("Could not bind socket to %s:%d. %s", o.bind_address.c_str(), o.port,
                             SysErrorMessage(errno).c_str()));
  }
  if (::listen(listen_socket.Get(), o.listen_backlog) < 0) {
    throw SocketError(Format("Could not listen on socket. %s", SysErrorMessage(errno).c_str()));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listen_socket.Get(), reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    throw SocketError(Format("Could not read socket address. %s", SysErrorMessage(errno).c_str()));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.Get() < 0) {
    throw SocketError(Format("Could not create event. %s", SysErrorMessage(errno).c_str()));
  }
  shared->listen_socket = std::move(listen_socket);
  shared->wake = std::move(wake);

  // 2. The listener thread. Server threads block every signal, so process signals
  // (Ctrl-C, quit) reach the thread that owns the server; connection threads inherit it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    listener_ = std::jthread(Listen, shared);
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw SocketError(Format("Could not start listener thread. %s", e.what()));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  state_ = std::move(shared);
  bound_port_ = ntohs(address.sin_port);
}

void CommandServer::Stop() {
  if (!Running()) return;
  // 1. Stop the listener and close the listening socket.
  listener_.request_stop();
  listener_.join();
  state_->listen_socket.Reset();
  bound_port_ = 0;
  std::shared_ptr<CommandServerState> shared = std::move(state_);

  // 2. End every connection.
  shared->end_connections.request_stop();
  // 3. Wait for the connection threads.
  std::unique_lock<std::mutex> lock(shared->mutex);
  bool ended = shared->all_closed.wait_for(lock, options_.terminate_wait,
                                           [&] { return shared->open_connections == 0; });
  if (!ended) throw ThreadError("Terminate Thread Timeout");
}

}  // namespace tarnby
