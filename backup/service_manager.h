// A connection to a database server's service manager: attached while the object
// lives, it starts actions (built by service_requests.h) and queries what they
// report. One object is used by one thread; the ClientLibrary must outlive it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/client_library.h"
#include "backup/service_requests.h"

namespace tarnby {

// Fills buffer with up to size bytes of an action's input; returns how many, 0
// once the input has ended. Raises what it likes; the action is then abandoned.
using ActionInput = std::function<size_t(char* buffer, size_t size)>;

class ServiceManager {
 public:
  // The most input bytes one query hands over, whatever the server asks for.
  static constexpr size_t kMaxInputChunk = 32768;

  // Reply buffer of each query unless set otherwise.
  static constexpr size_t kDefaultReplySize = 32000;

  // Attaches to the service manager of server ("host:service_mgr"), or of this
  // machine's local server when server is empty ("service_mgr"). Raises
  // ClientLibraryError for an attach block or name that cannot be sent, ServerError
  // (or ServerPermissionError) with the server's text when the attach fails.
  ServiceManager(const ClientLibrary& library, const std::string& server,
                 const ServiceCredentials& credentials);
  // Detaches when still attached; a failing detach is not reported from here.
  ~ServiceManager();
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Detaches now, reporting a failure. The service handle is gone afterwards
  // either way; any later call raises "service is not attached".
  void Detach();
  // True until Detach, or until a failed call of the library dropped the handle.
  bool Attached() const { return handle_ != 0; }

  // Starts an action; request is what a Build...Request function made.
  void Start(const std::string& request);

  // One query: send_items hands data over to the running action (empty for none),
  // request_items asks for reply items. Returns the reply buffer, zero-filled past
  // the reply; valid until the next query. Raises ClientLibraryError for empty
  // request_items.
  std::string_view Query(std::string_view send_items, std::string_view request_items);

  // The next line of a started action's verbose output, std::nullopt once the
  // output has ended (asked no further until the next Start). Raises
  // ClientLibraryError "Query Parameters missing or incorrect" when no action was
  // started, "Unexpected Output buffer value" for a reply that is not one line.
  std::optional<std::string> ReadOutputLine();

  // Runs the started action to its end. Each query asks for the action's output
  // lines (handed to on_line, which may be empty) and, with input, for how many
  // bytes of input it wants; the next query sends that many (at most
  // kMaxInputChunk), and an empty item once input has ended. Raises the server's
  // error when the action fails, ClientLibraryError "Unexpected Output buffer
  // value" for a reply it cannot read.
  void RunAction(const ActionInput& input,
                 const std::function<void(const std::string& line)>& on_line);

  // Whether the started action still runs.
  bool IsActionRunning();

  // Bytes of the reply buffer of each query, 1 to 65535.
  void SetReplySize(size_t size);

 private:
  void CheckAttached() const;
  // After a library call: a non-zero result drops the handle and raises the
  // library's status error.
  void CheckStatus(IscStatus result);

  const ClientLibrary& library_;
  IscSvcHandle handle_ = 0;
  bool action_started_ = false;
  bool output_ended_ = false;
  size_t reply_size_ = kDefaultReplySize;
  std::vector<char> reply_;
};

}  // namespace tarnby
