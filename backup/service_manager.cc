#include "backup/service_manager.h"

#include <algorithm>

#include "backup/service_error.h"

namespace tarnby {

ServiceManager::ServiceManager(const ClientLibrary& library, const std::string& server,
                               const ServiceCredentials& credentials)
    : library_(library) {
  const std::string block = BuildAttachBlock(credentials);
  static constexpr std::string_view kRemoteSuffix = ":service_mgr";
  const std::string name = server.empty() ? "service_mgr" : server + std::string(kRemoteSuffix);
  if (name.size() > kMaxServiceBlockLength)
    throw ClientLibraryError(Format("The server name is %zu bytes long; at most %zu fit",
                                    server.size(),
                                    kMaxServiceBlockLength - kRemoteSuffix.size()));
  const IscStatus result = library_.Api().isc_service_attach(
      StatusVector(), static_cast<unsigned short>(name.size()), name.c_str(), &handle_,
      static_cast<unsigned short>(block.size()), block.data());
  CheckStatus(result);
}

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
  output_ended_ = false;
  const IscStatus result = library_.Api().isc_service_start(
      StatusVector(), &handle_, nullptr, static_cast<unsigned short>(request.size()),
      request.data());
  CheckStatus(result);
}

std::string_view ServiceManager::Query(std::string_view send_items,
                                       std::string_view request_items) {
  if (request_items.empty()) RaiseClientError(ClientErrorCode::kQueryParameters);
  CheckAttached();
  if (send_items.size() > kMaxServiceBlockLength || request_items.size() > kMaxServiceBlockLength)
    RaiseClientError(ClientErrorCode::kQueryParameters);
  if (reply_.size() != reply_size_) reply_.resize(reply_size_);
  // A short reply must not be read together with what an earlier one left.
  std::fill(reply_.begin(), reply_.end(), 0);
  const IscStatus result = library_.Api().isc_service_query(
      StatusVector(), &handle_, nullptr, static_cast<unsigned short>(send_items.size()),
      send_items.empty() ? nullptr : send_items.data(),
      static_cast<unsigned short>(request_items.size()), request_items.data(),
      static_cast<unsigned short>(reply_.size()), reply_.data());
  CheckStatus(result);
  return std::string_view(reply_.data(), reply_.size());
}

std::optional<std::string> ServiceManager::ReadOutputLine() {
  if (output_ended_) return std::nullopt;
  if (!action_started_) RaiseClientError(ClientErrorCode::kQueryParameters);
  const std::string_view reply = Query({}, std::string_view(&spb::kInfoLine, 1));
  if (reply.size() < 3 || reply[0] != spb::kInfoLine)
    RaiseClientError(ClientErrorCode::kUnexpectedOutput);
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
  return std::string(text, std::find(text, text + length, '\0'));
}

bool ServiceManager::IsActionRunning() {
  const std::string_view reply = Query({}, std::string_view(&spb::kInfoRunning, 1));
  if (reply.size() < 5 || reply[0] != spb::kInfoRunning)
    RaiseClientError(ClientErrorCode::kUnexpectedOutput);
  return library_.Api().isc_vax_integer(&reply[1], 4) == 1;
}

void ServiceManager::SetReplySize(size_t size) {
  reply_size_ = std::clamp<size_t>(size, 1, kMaxServiceBlockLength);
}

void ServiceManager::CheckAttached() const {
  if (!Attached()) RaiseClientError(ClientErrorCode::kNotAttached);
}

void ServiceManager::CheckStatus(IscStatus result) {
  if (result == 0) return;
  handle_ = 0;
  library_.RaiseStatusError();
}

}  // namespace tarnby
