/*
 * Connects an IPv4 stream socket, optionally bound to a given source address, and reads replies
 * that end with a line holding only ".". Receive appends bytes to pending_ until a deadline, and
 * ReadRawReply cuts one complete reply off its front. ReadReply splits that reply into lines, and
 * ReadUntilClosed takes everything up to end of stream. Bytes after one reply stay in pending_ for
 * the next read.
 */
#include "testsupport/tcp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnby::testing {

namespace {

sockaddr_in MakeAddress(const std::string& text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("bad IPv4 address " + text);
  }
  return address;
}

}  // namespace

TcpClient::TcpClient(int port, const std::string& address, const std::string& sourceAddress) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  if (!sourceAddress.empty()) {
    // Port 0 lets the kernel pick the local port; only the source address is fixed.
    sockaddr_in source = MakeAddress(sourceAddress, 0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) < 0) {
      // errno is saved first because close may overwrite it.
      int error = errno;
      ::close(fd_);
      throw std::runtime_error(std::string("bind: ") + strerror(error));
    }
  }
  sockaddr_in target = MakeAddress(address, port);
  while (::connect(fd_, reinterpret_cast<sockaddr*>(&target), sizeof target) < 0) {
    if (errno == EINTR) continue;
    int error = errno;
    ::close(fd_);
    throw std::runtime_error(std::string("connect: ") + strerror(error));
  }
}

TcpClient::~TcpClient() { ::close(fd_); }

bool TcpClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with an error, so Send returns false
    // instead of the process getting SIGPIPE.
    ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

void TcpClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Returns true after one recv has added bytes. Returns false when the deadline passes or the
// stream has ended; once closed_ is set, every later call returns false at once.
bool TcpClient::Receive(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A remaining time of 0 still polls once, without waiting.
    if (left.count() < 0) return false;
    pollfd poller{fd_, POLLIN, 0};
    int ready = ::poll(&poller, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[65536];
    ssize_t received = ::recv(fd_, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) {
      closed_ = true;  // end of file or reset
      return false;
    }
    pending_.append(buffer, static_cast<size_t>(received));
    return true;
  }
}

std::optional<std::string> TcpClient::ReadRawReply(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t end = std::string::npos;
    // A reply of only ".\r\n" has no preceding "\n", so it is checked at the very front.
    if (pending_.compare(0, 3, ".\r\n") == 0) {
      end = 3;
    } else {
      size_t marker = pending_.find("\n.\r\n");
      // For "+OK\r\n.\r\n" the marker is at 4, so end is 8 and the reply keeps its terminator.
      if (marker != std::string::npos) end = marker + 4;
    }
    if (end != std::string::npos) {
      std::string reply = pending_.substr(0, end);
      pending_.erase(0, end);
      return reply;
    }
    if (!Receive(deadline)) return std::nullopt;
  }
}

std::optional<std::vector<std::string>> TcpClient::ReadReply(std::chrono::milliseconds timeout) {
  std::optional<std::string> raw = ReadRawReply(timeout);
  if (!raw) return std::nullopt;
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    size_t end = raw->find("\r\n", pos);
    std::string line = raw->substr(pos, end - pos);
    pos = end + 2;
    // The final "." line is dropped. For "a\r\n..\r\n.\r\n" the result is "a" and ".".
    if (pos == raw->size()) break;  // the end line
    lines.push_back(line == ".." ? "." : line);
  }
  return lines;
}

std::optional<std::vector<std::string>> TcpClient::Command(std::string_view line,
                                                           std::chrono::milliseconds timeout) {
  if (!SendLine(line)) return std::nullopt;
  return ReadReply(timeout);
}

std::optional<std::string> TcpClient::ReadUntilClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Receive(deadline)) {
  }
  // When the deadline passes first, nullopt is returned and pending_ keeps what arrived.
  if (!closed_) return std::nullopt;
  std::string all = std::move(pending_);
  // A moved-from string is left in a valid but unspecified state, so it is cleared explicitly.
  pending_.clear();
  return all;
}

}  // namespace tarnby::testing
