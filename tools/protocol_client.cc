/*
 * Implements the client side of the administration service's line protocol over one non-blocking
 * TCP socket. The constructor resolves the host and tries each address in turn with a connect
 * bounded by the timeout. Send writes a command plus CR LF, and ReadReply pulls lines through
 * ReadLine until a lone "." ends the reply. ReadLine keeps unconsumed bytes in buffer_, so
 * anything received past one reply stays there for the next ReadReply. Every wait on the socket
 * goes through WaitFor, which turns an expired timeout into ConnectError, while peer closes and
 * resets become ConnectionClosedError.
 */
#include "tools/protocol_client.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tarnby {

namespace {

// A misbehaving peer must not make us buffer without bound.
constexpr size_t kMaxLineBytes = 1 << 20;
// Counted in wire bytes across one whole reply, CR LF included, which is 16 MiB.
constexpr size_t kMaxReplyBytes = 16 << 20;

std::string Endpoint(const std::string& host, int port) {
  return Format("%s port %d", host.c_str(), port);
}

// These errno values mean the peer went away, so callers report them as ConnectionClosedError
// rather than as ConnectError.
bool IsClosedError(int code) {
  return code == ECONNRESET || code == EPIPE || code == ECONNABORTED || code == ENOTCONN;
}

[[noreturn]] void RaiseClosed() {
  throw ConnectionClosedError("the service closed the connection");
}

// Non-blocking connect to one address, bounded by timeout; returns the
// socket or -1 with errno set.
int ConnectOne(const addrinfo* ai, std::chrono::milliseconds timeout) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS so poll can bound it. The socket stays
  // non-blocking afterwards, and Send and ReadLine rely on EAGAIN from it.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) return -1;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    // close may overwrite errno, so the connect error is saved and restored for the constructor's
    // last_error.
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int ready;
  do {
    ready = poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  int error = 0;
  if (ready == 0) {
    error = ETIMEDOUT;
  } else if (ready < 0) {
    error = errno;
  } else {
    // Writability only says the connect attempt finished; SO_ERROR carries its outcome, and 0
    // means connected.
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) < 0) error = errno;
  }
  if (error != 0) {
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

}  // namespace

std::string EncodeCommandLine(const std::string& line) { return line + "\r\n"; }

std::string UnstuffReplyLine(const std::string& line) {
  // The service doubles only a line that is exactly "."; other lines that
  // begin with a dot travel unchanged.
  return line == ".." ? "." : line;
}

ProtocolClient::ProtocolClient(const std::string& host, int port, std::chrono::milliseconds timeout)
    : timeout_(timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    throw ConnectError(
        Format("cannot connect to %s: %s", Endpoint(host, port).c_str(), gai_strerror(rc)));
  }
  int last_error = 0;
  // Stops at the first address that connects; last_error keeps the errno of the last address that
  // failed, for the message.
  for (addrinfo* ai = found; ai != nullptr && fd_ < 0; ai = ai->ai_next) {
    fd_ = ConnectOne(ai, timeout_);
    if (fd_ < 0) last_error = errno;
  }
  freeaddrinfo(found);
  if (fd_ < 0) {
    throw ConnectError(Format("cannot connect to %s: %s", Endpoint(host, port).c_str(),
                              SysErrorMessage(last_error).c_str()));
  }
}

ProtocolClient::~ProtocolClient() {
  if (fd_ >= 0) close(fd_);
}

void ProtocolClient::WaitFor(short events) {
  pollfd p{fd_, events, 0};
  // The deadline is fixed on entry so an EINTR retry waits only what is left: with a 30000 ms
  // timeout interrupted after 12000 ms, the next poll waits 18000 ms.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    int ready = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) return;
    if (ready == 0) {
      throw ConnectError(Format(
          "the service did not answer within %lld seconds",
          static_cast<long long>(std::chrono::ceil<std::chrono::seconds>(timeout_).count())));
    }
    if (errno != EINTR) throw ConnectError("waiting for the service: " + SysErrorMessage(errno));
  }
}

void ProtocolClient::Send(const std::string& line) {
  std::string bytes = EncodeCommandLine(line);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer yield EPIPE instead of raising SIGPIPE, and IsClosedError
    // maps that to ConnectionClosedError.
    ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      WaitFor(POLLOUT);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && IsClosedError(errno)) {
      RaiseClosed();
    } else {
      throw ConnectError("sending to the service: " + SysErrorMessage(errno));
    }
  }
}

std::string ProtocolClient::ReadLine() {
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      // A CR is dropped only directly before the LF, so lines ending in a bare LF are accepted
      // too.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    // Checked only when no full line is buffered, so the buffer can pass the limit by up to one
    // 4096-byte chunk before this throws.
    if (buffer_.size() > kMaxLineBytes) throw ProtocolError("the service sent an over-long line");
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      RaiseClosed();
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      WaitFor(POLLIN);
    } else if (errno == EINTR) {
      continue;
    } else if (IsClosedError(errno)) {
      RaiseClosed();
    } else {
      throw ConnectError("reading from the service: " + SysErrorMessage(errno));
    }
  }
}

std::vector<std::string> ProtocolClient::ReadReply() {
  std::vector<std::string> lines;
  size_t total = 0;
  for (;;) {
    std::string line = ReadLine();
    // The terminator test runs on the raw line before unstuffing, so a ".." data line never ends
    // the reply.
    if (line == ".") return lines;
    // The + 2 counts the stripped CR LF: "abc" adds 5.
    total += line.size() + 2;
    if (total > kMaxReplyBytes) throw ProtocolError("the service sent an over-long reply");
    lines.push_back(UnstuffReplyLine(line));
  }
}

std::vector<std::string> ProtocolClient::Request(const std::string& line) {
  Send(line);
  return ReadReply();
}

}  // namespace tarnby
