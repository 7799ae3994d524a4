// Blocking TCP client for tests of the remote line protocol: connects, sends raw
// bytes, reads replies up to the "." end line with a time-out and notices when the
// server closes. One client per thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnby::testing {

class TcpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{15000};

  // Connects to address:port, from sourceAddress when given (any 127.x.y.z works
  // locally). Throws std::runtime_error when the connection cannot be made.
  explicit TcpClient(int port, const std::string& address = "127.0.0.1",
                     const std::string& sourceAddress = "");
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // False when the connection is gone.
  bool Send(std::string_view bytes);
  bool SendLine(std::string_view line) { return Send(std::string(line) + "\r\n"); }
  // No more bytes from this side; the server still answers what it got.
  void ShutdownWrite();

  // The bytes of the next reply, end line ".\r\n" included; nullopt when the
  // connection closes or the time-out passes first.
  std::optional<std::string> ReadRawReply(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The next reply's lines without CR LF and without the end line, ".." read as ".".
  std::optional<std::vector<std::string>> ReadReply(
      std::chrono::milliseconds timeout = kDefaultTimeout);
  // SendLine, then ReadReply.
  std::optional<std::vector<std::string>> Command(
      std::string_view line, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Waits until the server closes (or resets) the connection and returns every byte
  // that arrived before; nullopt when it is still open after the time-out.
  std::optional<std::string> ReadUntilClosed(std::chrono::milliseconds timeout = kDefaultTimeout);

 private:
  // Reads what is available into pending_, waiting until the deadline. False on
  // time-out or when the connection is closed.
  bool Receive(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
  bool closed_ = false;
};

}  // namespace tarnby::testing
