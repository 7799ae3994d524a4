/*
 * Drives a server's service manager through the client library: the constructor attaches, Start
 * begins an action, and its results are then read line by line with ReadOutputLine, in one loop
 * with RunAction (which can also feed the action input), or by polling IsActionRunning. Every
 * query goes through Query, which reuses one zero-filled reply buffer. Any failed library call
 * drops the handle in CheckStatus, so later calls raise "not attached" and the destructor does
 * nothing. action_started_ and output_ended_ say whether output may be read.
 */
#include "backup/service_manager.h"

#include <algorithm>

#include "backup/service_error.h"

namespace tarnby {
namespace {

// The first byte is the lowest; example: the bytes 0x10 0x02 give 0x0210, 528.
uint32_t LittleEndian(std::string_view bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < bytes.size(); ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

}  // namespace

ServiceManager::ServiceManager(const ClientLibrary& library, const std::string& server,
                               const ServiceCredentials& credentials)
    : library_(library) {
  const std::string block = BuildAttachBlock(credentials);
  static constexpr std::string_view kRemoteSuffix = ":service_mgr";
  // Example: server "db1" gives "db1:service_mgr"; the limit is on the whole name, so the error
  // reports the longest server name that fits besides the suffix.
  const std::string name = server.empty() ? "service_mgr" : server + std::string(kRemoteSuffix);
  if (name.size() > kMaxServiceBlockLength)
    throw ClientLibraryError(Format("The server name is %zu bytes long; at most %zu fit",
                                    server.size(),
                                    kMaxServiceBlockLength - kRemoteSuffix.size()));
  const IscStatus result = library_.Api().isc_service_attach(
      StatusVector(), static_cast<unsigned short>(name.size()), name.c_str(), &handle_,
      static_cast<unsigned short>(block.size()), block.data());
  // On failure the handle is left 0, so no detach follows from the destructor.
  CheckStatus(result);
}

// Exceptions from Detach are caught here because one escaping a destructor would end the program.
ServiceManager::~ServiceManager() {
  if (!Attached()) return;
  try {
    Detach();
  } catch (const std::exception&) {
    // The handle is dropped either way; nobody is left to tell.
  }
}

void ServiceManager::Detach() {
  CheckAttached();
  const IscStatus result = library_.Api().isc_service_detach(StatusVector(), &handle_);
  CheckStatus(result);
  // Reached only on success; a failed detach has already had its handle zeroed by CheckStatus.
  handle_ = 0;
}

void ServiceManager::Start(const std::string& request) {
  CheckAttached();
  if (request.empty()) RaiseClientError(ClientErrorCode::kStartParameters);
  if (request.size() > kMaxServiceBlockLength)
    throw ClientLibraryError(Format("The start request of %zu bytes is longer than the %zu allowed",
                                    request.size(), kMaxServiceBlockLength));
  // A new action: its output is read from its beginning.
  action_started_ = true;
  // Reset for the new action, so its lines can be read even after an earlier action's output
  // ended.
  output_ended_ = false;
  const IscStatus result = library_.Api().isc_service_start(
      StatusVector(), &handle_, nullptr, static_cast<unsigned short>(request.size()),
      request.data());
  CheckStatus(result);
}

std::string_view ServiceManager::Query(std::string_view send_items,
                                       std::string_view request_items) {
  // Checked before being attached, so empty items report the query-parameters message even on a
  // detached manager.
  if (request_items.empty()) RaiseClientError(ClientErrorCode::kQueryParameters);
  CheckAttached();
  if (send_items.size() > kMaxServiceBlockLength || request_items.size() > kMaxServiceBlockLength)
    RaiseClientError(ClientErrorCode::kQueryParameters);
  // The buffer is resized only after SetReplySize changed the size.
  if (reply_.size() != reply_size_) reply_.resize(reply_size_);
  // A short reply must not be read together with what an earlier one left.
  std::fill(reply_.begin(), reply_.end(), 0);
  const IscStatus result = library_.Api().isc_service_query(
      StatusVector(), &handle_, nullptr, static_cast<unsigned short>(send_items.size()),
      send_items.empty() ? nullptr : send_items.data(),
      static_cast<unsigned short>(request_items.size()), request_items.data(),
      static_cast<unsigned short>(reply_.size()), reply_.data());
  CheckStatus(result);
  // Points into reply_, so it is invalid after the next Query.
  return std::string_view(reply_.data(), reply_.size());
}

std::optional<std::string> ServiceManager::ReadOutputLine() {
  if (output_ended_) return std::nullopt;
  if (!action_started_) RaiseClientError(ClientErrorCode::kQueryParameters);
  // The reply should hold the line item, a two-byte length, the text and the end marker.
  const std::string_view reply = Query({}, std::string_view(&spb::kInfoLine, 1));
  if (reply.size() < 3 || reply[0] != spb::kInfoLine)
    RaiseClientError(ClientErrorCode::kUnexpectedOutput);
  // Example: length 5 needs the end marker at reply[8], so the reply must be at least 9 bytes;
  // length 0 means the output has ended.
  const long length = library_.Api().isc_vax_integer(&reply[1], 2);
  // The end marker must lie inside the reply; a length that points past it
  // means the reply was cut off or is not what was asked for.
  if (length < 0 || static_cast<size_t>(length) + 3 >= reply.size() ||
      reply[3 + length] != spb::kInfoEnd)
    RaiseClientError(ClientErrorCode::kUnexpectedOutput);
  if (length == 0) {
    output_ended_ = true;
    return std::nullopt;
  }
  const char* text = &reply[3];
  // The text stops at a NUL inside the length.
  return std::string(text, std::find(text, text + length, '\0'));
}

void ServiceManager::RunAction(const ActionInput& input,
                               const std::function<void(const std::string& line)>& on_line) {
  if (!action_started_) RaiseClientError(ClientErrorCode::kQueryParameters);
  const char items_with_input[] = {spb::kInfoLine, spb::kInfoStdin};
  // The input item is asked for only when input is given, so the server is never asked to report a
  // wanted input count otherwise.
  const std::string_view items(items_with_input, input ? 2 : 1);
  std::string send;
  std::vector<char> chunk;
  size_t wanted = 0;  // input bytes the action asked for in the last reply
  bool input_ended = false;
  while (true) {
    send.clear();
    if (wanted > 0) {
      // Example: the server wants 100000 bytes; 32768 go now and it asks for the rest in later
      // replies.
      chunk.resize(std::min(wanted, kMaxInputChunk));
      size_t filled = 0;
      // A short read is not the end: fill what was asked for unless input ends.
      while (!input_ended && filled < chunk.size()) {
        const size_t got = input(chunk.data() + filled, chunk.size() - filled);
        if (got == 0) input_ended = true;
        filled += got;
      }
      send += spb::kInfoLine;
      // The length goes low byte first; filled is at most 32768, so two bytes hold it. Once input
      // has ended, filled is 0 and an empty item is sent.
      send += static_cast<char>(filled & 0xff);
      send += static_cast<char>(filled >> 8);
      send.append(chunk.data(), filled);
    }
    const std::string_view reply = Query(send, items);

    // Cleared for each reply, so input is sent only when the latest reply asked for it.
    wanted = 0;
    bool more = false;  // output came, or the server had nothing ready yet
    size_t at = 0;
    while (true) {
      // Running off the reply without an end marker is an unreadable reply.
      if (at >= reply.size()) RaiseClientError(ClientErrorCode::kUnexpectedOutput);
      const char item = reply[at++];
      if (item == spb::kInfoEnd) break;
      if (item == spb::kInfoTruncated || item == spb::kInfoDataNotReady ||
          item == spb::kInfoTimeout) {
        // These mean the action still has more to say; query again.
        more = true;
      } else if (item == spb::kInfoLine) {
        if (at + 2 > reply.size()) RaiseClientError(ClientErrorCode::kUnexpectedOutput);
        const size_t length = LittleEndian(reply.substr(at, 2));
        at += 2;
        if (at + length > reply.size()) RaiseClientError(ClientErrorCode::kUnexpectedOutput);
        // An empty line item is not output, so a reply with only that and no input request ends
        // the loop.
        if (length > 0) {
          more = true;
          if (on_line) on_line(std::string(&reply[at], length));
        }
        at += length;
      } else if (item == spb::kInfoStdin) {
        if (at + 4 > reply.size()) RaiseClientError(ClientErrorCode::kUnexpectedOutput);
        const uint32_t value = LittleEndian(reply.substr(at, 4));
        at += 4;
        // A negative count would be a broken reply; asking for nothing is the end.
        if (value > 0 && value < 0x80000000u) wanted = value;
      } else {
        RaiseClientError(ClientErrorCode::kUnexpectedOutput);
      }
    }
    // Ends when a reply brought no output, no not-ready marker and no request for input.
    if (!more && wanted == 0) break;
  }
  // After this, ReadOutputLine returns std::nullopt until the next Start.
  output_ended_ = true;
}

bool ServiceManager::IsActionRunning() {
  const std::string_view reply = Query({}, std::string_view(&spb::kInfoRunning, 1));
  // Needs the item byte and a four-byte value; the value 1 means running.
  if (reply.size() < 5 || reply[0] != spb::kInfoRunning)
    RaiseClientError(ClientErrorCode::kUnexpectedOutput);
  return library_.Api().isc_vax_integer(&reply[1], 4) == 1;
}

void ServiceManager::SetReplySize(size_t size) {
  // Example: 0 becomes 1 and 100000 becomes kMaxServiceBlockLength; the next Query resizes the
  // buffer.
  reply_size_ = std::clamp<size_t>(size, 1, kMaxServiceBlockLength);
}

void ServiceManager::CheckAttached() const {
  if (!Attached()) RaiseClientError(ClientErrorCode::kNotAttached);
}

void ServiceManager::CheckStatus(IscStatus result) {
  if (result == 0) return;
  // Dropped before raising, so Attached is false after any failed call.
  handle_ = 0;
  library_.RaiseStatusError();
}

}  // namespace tarnby
