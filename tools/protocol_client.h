// One TCP connection to the remote administration service and its line framing:
// command lines out, dot-terminated replies in. Owns its socket; one thread at a time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace tarnby {

// The service could not be reached or did not answer in time.
class ConnectError : public Error {
 public:
  using Error::Error;
};
// The service closed the connection; it does this when a command fails.
class ConnectionClosedError : public Error {
 public:
  using Error::Error;
};
// The service answered something this client does not understand.
class ProtocolError : public Error {
 public:
  using Error::Error;
};

class ProtocolClient {
 public:
  // Connects at once; throws ConnectError. timeout bounds the connect and
  // every later wait for the service.
  ProtocolClient(const std::string& host, int port, std::chrono::milliseconds timeout);
  ~ProtocolClient();
  ProtocolClient(const ProtocolClient&) = delete;
  ProtocolClient& operator=(const ProtocolClient&) = delete;

  // Sends one command line (CR LF is appended) and returns the reply lines
  // without the end-of-reply line, a ".." line turned back into ".".
  std::vector<std::string> Request(const std::string& line);
  // The two halves of Request, for commands that answer nothing on success
  // and for sending two lines back to back before reading their replies.
  void Send(const std::string& line);
  std::vector<std::string> ReadReply();

 private:
  std::string ReadLine();
  void WaitFor(short events);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string buffer_;  // received bytes not yet consumed as lines
};

// Protocol framing, kept apart so tests can check it byte for byte.
std::string EncodeCommandLine(const std::string& line);  // line + CR LF
// Reply line as sent (CR LF already removed) -> value.
std::string UnstuffReplyLine(const std::string& line);

}  // namespace tarnby
