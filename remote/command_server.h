// TCP server of the remote line protocol: a listener thread accepts connections,
// each connection gets a thread of its own that reads LF-ended lines, hands each to
// the first command handler whose word begins it and writes the handler's reply lines
// back, each ended by CR LF, a line "." stuffed to "..", then an end line ".".
// An empty response sends nothing; nothing is sent on connect. Any failure on a
// connection (unmatched line, over-long line, handler exception, socket error, an
// idle time-out) closes that connection only, without a reply.
// The owner configures, starts and stops it from one thread; handlers run on
// connection threads, concurrently with each other.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"

namespace tarnby {

// Start failures: binding, listening, bad options.
class SocketError : public Error {
 public:
  using Error::Error;
};

struct CommandContext;
struct CommandServerState;

// One command: the word it answers to and what runs for it.
struct CommandHandler {
  std::string command;           // not empty; compared without regard to letter case
  char command_delimiter = '*';  // between word and parameters; '\0': parameters follow directly
  char param_delimiter = '*';    // between parameters
  bool parse_params = true;      // fill CommandContext::params
  bool disconnect = false;       // close the connection after the command
  // Reads params, adds lines to response. An exception closes the connection
  // and nothing of response is sent.
  std::function<void(CommandContext&)> run;
};

// One received command line, alive while its handler runs.
struct CommandContext {
  const CommandHandler* handler = nullptr;  // the one that accepted the line
  std::string raw_line;                     // without LF and the CR before it
  std::string unparsed_params;              // text after the word and its delimiter
  std::vector<std::string> params;
  std::vector<std::string> response;  // reply lines; empty: nothing is sent
  std::string peer_address;           // client's IPv4 address, dotted
};

struct CommandServerOptions {
  std::string bind_address = "0.0.0.0";  // numeric IPv4
  int port = 0;                          // 0: the system picks one (see BoundPort)
  // Clients let in: "a.b.c.d" or "a.b.c.d/bits". Empty: everyone. Others are closed at once.
  std::vector<std::string> allowed_clients;
  int max_connections = 0;  // above this many open, new ones are closed at once; 0: no limit
  // A connection that sends no complete line for this long, or cannot get a reply
  // out for this long because its client does not read, is closed. 0: never, an
  // idle connection stays open until its client closes it.
  std::chrono::milliseconds idle_timeout{0};
  int listen_backlog = 15;
  // How long Stop waits for the connection threads.
  std::chrono::milliseconds terminate_wait{5000};
  // Told why a connection ended on a failure ("No command handler found.",
  // "Max line length exceeded.", a handler's message, a socket error); a client that
  // simply closes is no failure. Runs on the connection's thread. None by default.
  std::function<void(const std::string& peer, const std::string& reason)> on_connection_failure;
};

// The bytes written for a non-empty response, end line included.
std::string FormatResponse(const std::vector<std::string>& lines);

class CommandServer {
 public:
  CommandServer() = default;
  explicit CommandServer(CommandServerOptions options) : options_(std::move(options)) {}
  // Stops; a "Terminate Thread Timeout" is swallowed here (call Stop to see it).
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  // Configuration; only while stopped.
  void SetOptions(CommandServerOptions options);
  const CommandServerOptions& Options() const { return options_; }
  void SetPort(int port);
  // Handlers are tried in the order they were added.
  void AddHandler(CommandHandler handler);

  // Binds, listens (SO_REUSEADDR) and starts the listener thread. Raises SocketError,
  // "Could not bind socket. Address and port are already in use." for a port in use;
  // leaves nothing open on failure. Does nothing when already running.
  void Start();
  // Stops listening, closes every connection and waits up to terminate_wait for the
  // connection threads; raises ThreadError "Terminate Thread Timeout" if some remain (they
  // finish on their own later and keep the handlers alive until then).
  void Stop();
  bool Running() const { return listener_.joinable(); }

  // The port actually listened on; 0 while stopped.
  int BoundPort() const { return bound_port_; }
  // Connections open right now (0 while stopped).
  std::size_t ConnectionCount() const;

 private:
  void RequireStopped(const char* what) const;

  CommandServerOptions options_;
  std::vector<CommandHandler> handlers_;
  std::shared_ptr<CommandServerState> state_;  // current run, shared with its threads
  std::jthread listener_;
  int bound_port_ = 0;
};

}  // namespace tarnby
