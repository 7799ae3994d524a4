// Test stand-in for the remote administration service: listens on an
// ephemeral 127.0.0.1 port, answers each received line from a script and
// records every byte it received. Serves one connection at a time on its own
// thread; the accessors may be called from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnby::testing {

class FakeRemoteServer {
 public:
  struct Answer {
    std::string bytes;   // sent as they are
    bool close = false;  // then close the connection, as the service does on failure
  };
  using Script = std::function<Answer(const std::string& line)>;

  explicit FakeRemoteServer(Script script);
  ~FakeRemoteServer();
  FakeRemoteServer(const FakeRemoteServer&) = delete;
  FakeRemoteServer& operator=(const FakeRemoteServer&) = delete;

  int port() const { return port_; }
  std::string Received() const;            // every byte of every connection
  std::vector<std::string> Lines() const;  // the same, as lines without CR LF

  // A reply as the service frames it: each line with CR LF, a line "." as
  // "..", then the end-of-reply line.
  static Answer Reply(const std::vector<std::string>& lines);
  static Answer Close() { return {"", true}; }

 private:
  void Serve();
  void ServeConnection(int fd);

  Script script_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that ends Serve()
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string received_;
  std::thread thread_;
};

}  // namespace tarnby::testing
