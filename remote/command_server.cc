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
#include <list>
#include <mutex>
#include <optional>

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

// State of one activation. The listener and every connection thread hold it, so
// threads that outlive a timed-out deactivation still find what they use.
struct CommandServerState {
  std::vector<CommandHandler> handlers;
  std::vector<IPv4Network> allowed;
  int maxConnections = 0;
  std::chrono::milliseconds idleTimeout{0};
  std::function<void(const std::string&, const std::string&)> onFailure;
  UniqueFd listenSocket;
  UniqueFd wake;  // eventfd that ends the listener

  std::mutex mutex;  // guards connections
  std::condition_variable idle;
  std::list<int> connections;  // sockets of open connections; each closed by its own thread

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

// Runs the command loop of one connection. nullopt when the client went away,
// otherwise why the connection is being ended.
std::optional<std::string> RunConnection(const CommandServerState& shared, int fd,
                                         const std::string& peer) {
  using Clock = std::chrono::steady_clock;
  const bool timed = shared.idleTimeout.count() > 0;
  // Counts from accepting and from the end of each command: a client waiting for
  // a slow reply is not idle.
  Clock::time_point deadline = Clock::now() + shared.idleTimeout;
  LineReader reader;
  std::string chunk(kReceiveChunk, '\0');
  for (;;) {
    LineScan scan = reader.Next();
    if (scan.Status == LineStatus::lsTooLong) return "Max line length exceeded.";
    if (scan.Status == LineStatus::lsIncomplete) {
      if (timed && !WaitReadable(fd, deadline)) {
        return Format("No complete line for %lld ms: idle time-out.",
                      static_cast<long long>(shared.idleTimeout.count()));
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
    if (scan.Line.empty()) {
      deadline = Clock::now() + shared.idleTimeout;
      continue;
    }

    const CommandHandler* handler = nullptr;
    std::optional<std::string_view> paramText;
    for (const CommandHandler& candidate : shared.handlers) {
      if (!candidate.Enabled) continue;
      paramText = MatchCommand(scan.Line, candidate.Command, candidate.CmdDelimiter);
      if (paramText) {
        handler = &candidate;
        break;
      }
    }
    if (handler == nullptr) return "No command handler found.";

    CommandContext context;
    context.Handler = handler;
    context.RawLine = scan.Line;
    context.UnparsedParams = *paramText;
    if (handler->ParseParams) context.Params = SplitParams(*paramText, handler->ParamDelimiter);
    context.PeerAddress = peer;
    try {
      if (handler->OnCommand) handler->OnCommand(context);
    } catch (const std::exception& e) {
      return std::string(e.what());
    } catch (...) {
      return std::string("Unknown error in command handler.");
    }

    if (!context.Response.empty()) {
      int error = SendAll(fd, FormatResponse(context.Response));
      if (error == EAGAIN || error == EWOULDBLOCK) {
        return Format("Reply not taken for %lld ms: idle time-out.",
                      static_cast<long long>(shared.idleTimeout.count()));
      }
      if (error != 0) {
        if (IsDisconnect(error)) return std::nullopt;
        return SysErrorMessage(error);
      }
    }
    if (handler->Disconnect) return std::nullopt;
    deadline = Clock::now() + shared.idleTimeout;
  }
}

// Body of a connection thread: serve, report a failure, deregister and close.
void ServeConnection(std::shared_ptr<CommandServerState> shared, std::list<int>::iterator entry,
                     std::string peer) {
  int fd = *entry;
  std::optional<std::string> failure;
  try {
    failure = RunConnection(*shared, fd, peer);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "Unknown error.";
  }
  if (failure && shared->onFailure) {
    try {
      shared->onFailure(peer, *failure);
    } catch (...) {
    }
  }
  // Closed under the lock so deactivation never shuts down a number already reused.
  std::lock_guard<std::mutex> lock(shared->mutex);
  ::close(fd);
  shared->connections.erase(entry);
  shared->idle.notify_all();
}

void Admit(const std::shared_ptr<CommandServerState>& shared, UniqueFd connection,
           const sockaddr_in& peer) {
  if (!shared->Admits(peer)) return;  // closed at once, nothing sent
  if (shared->idleTimeout.count() > 0) {
    // A client that never reads its replies would otherwise hold its thread in send.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(shared->idleTimeout);
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(seconds.count());
    limit.tv_usec = static_cast<suseconds_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(shared->idleTimeout - seconds)
            .count());
    if (::setsockopt(connection.Get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0) return;
  }
  std::list<int>::iterator entry;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->maxConnections > 0 &&
        shared->connections.size() >= static_cast<std::size_t>(shared->maxConnections)) {
      return;
    }
    entry = shared->connections.insert(shared->connections.end(), connection.Get());
  }
  try {
    // Detached: the thread ends the connection, deregisters it and is reaped by the
    // system on exit; deactivation waits on the registry, not on the threads.
    std::thread(ServeConnection, shared, entry, AddressText(peer)).detach();
    connection.Release();
  } catch (const std::exception&) {
    // Out of threads: refuse this one, keep serving the others.
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->connections.erase(entry);
  }
}

void WaitForWake(const CommandServerState& shared, int timeoutMs) {
  pollfd wake{shared.wake.Get(), POLLIN, 0};
  ::poll(&wake, 1, timeoutMs);
}

// The listener's loop: accept, filter, start a thread per admitted connection.
void Listen(std::shared_ptr<CommandServerState> shared) {
  for (;;) {
    pollfd fds[2] = {{shared->listenSocket.Get(), POLLIN, 0}, {shared->wake.Get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      WaitForWake(*shared, kAcceptBackoffMs);
      continue;
    }
    if (fds[1].revents != 0) return;
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = ::accept4(shared->listenSocket.Get(), reinterpret_cast<sockaddr*>(&peer), &length,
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
    Deactivate();
  } catch (const std::exception&) {
    // Remaining connection threads hold the shared state; nothing here is left dangling.
  }
}

void CommandServer::RequireInactive(const char* what) const {
  if (Active())
    RaiseAssertion(Format("%s while the server is active", what), "CommandServer", __LINE__);
}

void CommandServer::SetOptions(CommandServerOptions options) {
  RequireInactive("SetOptions");
  options_ = std::move(options);
}

void CommandServer::SetDefaultPort(int port) {
  RequireInactive("SetDefaultPort");
  options_.DefaultPort = port;
}

void CommandServer::AddCommandHandler(CommandHandler handler) {
  RequireInactive("AddCommandHandler");
  if (handler.Command.empty())
    RaiseAssertion("Command handler without a command word", "CommandServer", __LINE__);
  handlers_.push_back(std::move(handler));
}

std::size_t CommandServer::ConnectionCount() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->connections.size();
}

void CommandServer::Activate() {
  if (Active()) return;
  const CommandServerOptions& o = options_;

  auto shared = std::make_shared<CommandServerState>();
  shared->handlers = handlers_;
  shared->maxConnections = o.MaxConnections;
  shared->idleTimeout = o.IdleTimeout;
  shared->onFailure = o.OnConnectionFailure;
  for (const std::string& client : o.AllowedClients) {
    std::optional<IPv4Network> network = ParseIPv4Network(client);
    if (!network)
      throw SocketError(Format("Invalid allowed client address \"%s\".", client.c_str()));
    shared->allowed.push_back(*network);
  }
  std::optional<uint32_t> bindAddress = ParseIPv4(o.BindAddress);
  if (!bindAddress)
    throw SocketError(Format("Invalid bind address \"%s\".", o.BindAddress.c_str()));
  if (o.DefaultPort < 0 || o.DefaultPort > 65535) {
    throw SocketError(Format("Invalid port %d.", o.DefaultPort));
  }
  if (o.IdleTimeout.count() < 0) {
    throw SocketError(
        Format("Invalid idle time-out %lld ms.", static_cast<long long>(o.IdleTimeout.count())));
  }

  // 1. One binding on the bind address at DefaultPort.
  UniqueFd listenSocket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listenSocket.Get() < 0) {
    throw SocketError(Format("Could not create socket. %s", SysErrorMessage(errno).c_str()));
  }
  int on = 1;
  if (::setsockopt(listenSocket.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0) {
    throw SocketError(Format("Could not set socket option. %s", SysErrorMessage(errno).c_str()));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(*bindAddress);
  address.sin_port = htons(static_cast<uint16_t>(o.DefaultPort));
  if (::bind(listenSocket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0) {
    if (errno == EADDRINUSE) {
      throw SocketError("Could not bind socket. Address and port are already in use.");
    }
    throw SocketError(Format("Could not bind socket to %s:%d. %s", o.BindAddress.c_str(),
                             o.DefaultPort, SysErrorMessage(errno).c_str()));
  }
  if (::listen(listenSocket.Get(), o.ListenBacklog) < 0) {
    throw SocketError(Format("Could not listen on socket. %s", SysErrorMessage(errno).c_str()));
  }
  socklen_t length = sizeof address;
  if (::getsockname(listenSocket.Get(), reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    throw SocketError(Format("Could not read socket address. %s", SysErrorMessage(errno).c_str()));
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (wake.Get() < 0) {
    throw SocketError(Format("Could not create event. %s", SysErrorMessage(errno).c_str()));
  }
  shared->listenSocket = std::move(listenSocket);
  shared->wake = std::move(wake);

  // 2. The listener thread. Server threads block every signal, so process signals
  // (Ctrl-C, quit) reach the thread that owns the server; connection threads inherit it.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  try {
    listener_ = std::thread(Listen, shared);
  } catch (const std::system_error& e) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    throw SocketError(Format("Could not start listener thread. %s", e.what()));
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  state_ = std::move(shared);
  bound_port_ = ntohs(address.sin_port);
}

void CommandServer::Deactivate() {
  if (!Active()) return;
  // 1. Stop the listener and close the listening socket.
  uint64_t one = 1;
  while (::write(state_->wake.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  listener_.join();
  state_->listenSocket.Reset();
  bound_port_ = 0;
  std::shared_ptr<CommandServerState> shared = std::move(state_);

  // 2. End every connection: its thread sees end of file or a failed send and closes.
  std::unique_lock<std::mutex> lock(shared->mutex);
  for (int fd : shared->connections) ::shutdown(fd, SHUT_RDWR);
  // 3. Wait for the connection threads.
  bool ended = shared->idle.wait_for(lock, std::chrono::milliseconds(options_.TerminateWaitTime),
                                     [&] { return shared->connections.empty(); });
  if (!ended) throw ThreadError("Terminate Thread Timeout");
}

}  // namespace tarnby
