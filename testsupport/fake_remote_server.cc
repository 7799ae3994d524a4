/*
 * Acts as a scripted line-oriented TCP peer on loopback. The constructor binds an ephemeral port
 * and starts a thread that accepts one connection at a time. The thread splits received bytes into
 * lines, strips any trailing CR, passes each line to the script and sends back its answer, closing
 * the connection when the answer asks to. Every received byte is also appended to received_ under
 * the mutex, which the accessors read from other threads. An eventfd wakes both poll loops so that
 * the destructor can stop and join the thread.
 */
#include "testsupport/fake_remote_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnby::testing {

FakeRemoteServer::FakeRemoteServer(Script script) : script_(std::move(script)) {
  // The address carries port 0, so bind takes an ephemeral port, and getsockname writes the chosen
  // one back into address.
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
      listen(listen_fd_, 4) < 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
    throw std::runtime_error("fake service: cannot listen");
  }
  port_ = ntohs(address.sin_port);
  wake_fd_ = eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] { Serve(); });
}

FakeRemoteServer::~FakeRemoteServer() {
  uint64_t one = 1;
  // The eventfd wakes whichever poll the thread is in. The descriptors are closed only after join,
  // so the thread never polls a closed one.
  if (write(wake_fd_, &one, sizeof one) < 0) {
    // The thread then ends with the test process; nothing better to do here.
  }
  thread_.join();
  close(wake_fd_);
  close(listen_fd_);
}

std::string FakeRemoteServer::Received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

std::vector<std::string> FakeRemoteServer::Lines() const {
  std::string bytes = Received();
  std::vector<std::string> lines;
  size_t start = 0, end;
  // Bytes after the last newline are left out: a, CR LF, b yields only a.
  while ((end = bytes.find('\n', start)) != std::string::npos) {
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

FakeRemoteServer::Answer FakeRemoteServer::Reply(const std::vector<std::string>& lines) {
  Answer answer;
  // Only a line that is exactly a dot is doubled: the lines x and . give x CR LF, .. CR LF, . CR
  // LF.
  for (const std::string& line : lines) answer.bytes += (line == "." ? ".." : line) + "\r\n";
  answer.bytes += ".\r\n";
  return answer;
}

void FakeRemoteServer::Serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // A stop request wins over a pending connection.
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ServeConnection(fd);
    close(fd);
  }
}

void FakeRemoteServer::ServeConnection(int fd) {
  std::string pending;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    char chunk[4096];
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(chunk, static_cast<size_t>(n));
    }
    // pending carries a partial line over to the next recv.
    pending.append(chunk, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Answer answer = script_(line);
      // An empty answer sends nothing. MSG_NOSIGNAL makes a peer that hung up produce an error
      // return instead of SIGPIPE.
      if (!answer.bytes.empty() &&
          send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL) < 0) {
        return;
      }
      if (answer.close) return;
    }
  }
}

}  // namespace tarnby::testing
