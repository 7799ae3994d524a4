/*
 * Builds the byte blocks that talk to the service manager and sends them through the client
 * library. Attach turns the "name=value" parameters into an attach block, rebuilding it only after
 * the parameters change. ServiceStart calls the virtual BuildStartRequest and then sends the
 * result. ReadOutputLine and IsActionRunning each issue one query through QueryService and parse
 * the reply. Every library call's result goes through CheckStatus, which drops the handle on
 * failure. The required order is attach, then start, then read or poll; reading lines also needs
 * the action recorded by BuildStartRequest.
 */
#include "backup/ib_service.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "backup/ib_error.h"

namespace tarnby {
namespace {

// Wire values of the service API.
constexpr char isc_spb_version = 2;
constexpr char isc_spb_current_version = 2;
constexpr char isc_action_svc_backup = 1;
constexpr char isc_spb_bkp_file = 5;
constexpr char isc_spb_bkp_factor = 6;
constexpr char isc_spb_bkp_length = 7;
constexpr char isc_spb_dbname = 106;
constexpr char isc_spb_verbose = 107;
constexpr char isc_spb_options = 108;
constexpr char isc_info_svc_line = 62;
constexpr char isc_info_svc_running = 67;
constexpr char isc_info_end = 1;

// Item codes that BuildAttachBlock writes before the user name and the password values.
constexpr char kUserNameItem = 28;
constexpr char kPasswordItem = 29;
// Parameter names the attach block knows; only the first two are sent.
const char* const kRefusedParams[] = {"sys_user_name", "sys_user_name_enc", "password_enc",
                                      "command_line",  "db_name",           "verbose",
                                      "options",       "connect_timeout",   "dummy_packet_interval",
                                      "sql_role_name"};

// The largest value that fits the unsigned short lengths passed to the library and the two-byte
// lengths in start requests.
constexpr size_t kMaxShortLength = 65535;

std::string LowerAscii(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Any character with a code of 32 or less counts as blank, and an empty string is blank.
bool IsBlank(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) <= 32; });
}

// A line without '=' is all name.
std::string ParamName(const std::string& line) {
  size_t equals = line.find('=');
  return equals == std::string::npos ? line : line.substr(0, equals);
}

// The lowest byte comes first. For example, 0x01020304 with 4 bytes appends 04 03 02 01; with 2
// bytes it appends only 04 03.
void AppendLittleEndian(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Decimal text to integer, as strict as the runtime's conversion.
int32_t StrToInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  size_t digits = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    // Stopping past INT_MAX+1 keeps the long long from overflowing. The break skips the increment,
    // so i never reaches the end and the check below rejects the text.
    if (value > static_cast<long long>(INT_MAX) + 1) break;
  }
  if (negative) value = -value;
  if (digits == 0 || i != text.size() || value > INT_MAX || value < INT_MIN)
    throw ConvertError(Format("'%s' is not a valid integer value", text.c_str()));
  return static_cast<int32_t>(value);
}

}  // namespace

// One bit per option at its enum position. For example, {IgnoreChecksums, MetadataOnly} gives 1|4
// = 5.
uint32_t BackupOptionsWord(const TIBBackupOptions& options) {
  uint32_t word = 0;
  for (TIBBackupOption option : options) word |= 1u << static_cast<int>(option);
  return word;
}

// --- TIBCustomService ---------------------------------------------------------

TIBCustomService::TIBCustomService() : TIBCustomService(CheckClientLibrary()) {}

// Only the pointer is kept, so the library must outlive the service.
TIBCustomService::TIBCustomService(const ClientLibrary& library) : library_(&library) {}

// Exceptions must not leave a destructor, so a failing detach is swallowed.
TIBCustomService::~TIBCustomService() {
  if (!Active()) return;
  try {
    Detach();
  } catch (const ServiceError&) {
    // The handle is dropped either way; nobody is left to tell.
  }
}

void TIBCustomService::SetServerName(const std::string& value) {
  // Setting the current name again is allowed even while attached; only a real change requires the
  // service to be detached.
  if (value == server_name_) return;
  CheckInactive();
  server_name_ = value;
  // For example, Local with "db1" becomes TCP, and TCP with "" falls back to Local.
  if (protocol_ == TProtocol::Local && !server_name_.empty())
    protocol_ = TProtocol::TCP;
  else if (protocol_ != TProtocol::Local && server_name_.empty())
    protocol_ = TProtocol::Local;
}

void TIBCustomService::SetProtocol(TProtocol value) {
  if (value == protocol_) return;
  CheckInactive();
  protocol_ = value;
  if (protocol_ == TProtocol::Local) server_name_.clear();
}

void TIBCustomService::SetParams(const std::vector<std::string>& lines) {
  CheckInactive();
  params_ = lines;
  // Marks the attach block stale, so the next Attach rebuilds it.
  params_changed_ = true;
}

// The match is on the text before the first '='; lines without '=' never match.
std::string TIBCustomService::Param(const std::string& name) const {
  std::string wanted = LowerAscii(name);
  for (const std::string& line : params_) {
    size_t equals = line.find('=');
    if (equals != std::string::npos && LowerAscii(line.substr(0, equals)) == wanted)
      return line.substr(equals + 1);
  }
  return "";
}

void TIBCustomService::SetParam(const std::string& name, const std::string& value) {
  CheckInactive();
  std::string wanted = LowerAscii(name);
  auto found = std::find_if(params_.begin(), params_.end(), [&](const std::string& line) {
    size_t equals = line.find('=');
    return equals != std::string::npos && LowerAscii(line.substr(0, equals)) == wanted;
  });
  if (value.empty()) {
    if (found != params_.end()) params_.erase(found);
  } else if (found != params_.end()) {
    *found = name + "=" + value;
  } else {
    params_.push_back(name + "=" + value);
  }
  params_changed_ = true;
}

void TIBCustomService::SetActive(bool value) {
  if (value == Active()) return;
  if (value)
    Attach();
  else
    Detach();
}

void TIBCustomService::CheckActive() const {
  if (!Active()) RaiseClientError(ibceServiceNotAttached);
}

void TIBCustomService::CheckInactive() const {
  if (Active()) RaiseClientError(ibceServiceAttached);
}

// The handle is cleared before raising, so a failed attach or detach leaves the service inactive.
void TIBCustomService::CheckStatus(IscStatus result) {
  if (result == 0) return;
  handle_ = 0;
  library_->RaiseStatusError();
}

std::string TIBCustomService::BuildAttachBlock() const {
  // Starts with the two version bytes isc_spb_version and isc_spb_current_version.
  std::string block{isc_spb_version, isc_spb_current_version};
  for (const std::string& line : params_) {
    std::string name = ParamName(line);
    if (IsBlank(name)) continue;
    name = LowerAscii(name);
    // The value is taken by the original name's length, which lowering does not change; a line
    // without '=' gives an empty value.
    std::string value = line.size() > name.size() ? line.substr(name.size() + 1) : "";
    // So "isc_spb_user_name" is accepted as well as "user_name".
    if (name.rfind("isc_spb_", 0) == 0) name.erase(0, 8);

    char item;
    if (name == "user_name") {
      item = kUserNameItem;
    } else if (name == "password") {
      item = kPasswordItem;
    } else if (std::find(std::begin(kRefusedParams), std::end(kRefusedParams), name) !=
               std::end(kRefusedParams)) {
      RaiseClientError(ibceSPBConstantNotSupported);
    } else {
      RaiseClientError(ibceSPBConstantUnknown);
    }
    // The length travels in one byte; a longer value would be cut off silently.
    if (value.size() > 255)
      throw ClientLibraryError(
          Format("The %s is %zu bytes long; the service manager accepts at most 255",
                 item == kUserNameItem ? "user name" : "password", value.size()),
          0);
    block += item;
    block += static_cast<char>(value.size());
    block += value;
  }
  return block;
}

void TIBCustomService::Attach() {
  CheckInactive();
  if (server_name_.empty() && protocol_ != TProtocol::Local)
    RaiseClientError(ibceServerNameMissing);
  // The callback edits a copy; SetParams then marks the parameters as changed so the block below
  // is rebuilt. With the prompt on and no callback, the attach is cancelled.
  if (login_prompt_) {
    if (!OnLogin) RaiseClientError(ibceOperationCancelled);
    std::vector<std::string> params = params_;
    OnLogin(params);
    SetParams(params);
  }
  if (params_changed_) {
    attach_block_ = BuildAttachBlock();
    params_changed_ = false;  // only once the block is built: a refused one is retried
  }

  std::string service_name;
  // For example, server "db1" gives "db1:service_mgr" over TCP, "db1@service_mgr" over SPX, and
  // "\\db1\service_mgr" over named pipes.
  switch (protocol_) {
    case TProtocol::TCP: service_name = server_name_ + ":service_mgr"; break;
    case TProtocol::SPX: service_name = server_name_ + "@service_mgr"; break;
    case TProtocol::NamedPipe: service_name = "\\\\" + server_name_ + "\\service_mgr"; break;
    case TProtocol::Local: service_name = "service_mgr"; break;
  }
  // Both lengths are passed as unsigned short, so anything over 65535 is refused before the call.
  if (service_name.size() > kMaxShortLength || attach_block_.size() > kMaxShortLength)
    throw ClientLibraryError(Format("The server name is %zu bytes long; at most %zu fit",
                                    server_name_.size(), kMaxShortLength - 13),
                             0);

  // The library writes the new handle into this field, and it expects the field to start at zero.
  handle_ = 0;
  IscStatus result = library_->Api().isc_service_attach(
      StatusVector(), static_cast<unsigned short>(service_name.size()), service_name.c_str(),
      &handle_, static_cast<unsigned short>(attach_block_.size()), attach_block_.data());
  CheckStatus(result);
  if (OnAttach) OnAttach();
}

void TIBCustomService::Detach() {
  CheckActive();
  IscStatus result = library_->Api().isc_service_detach(StatusVector(), &handle_);
  CheckStatus(result);
  // CheckStatus clears the handle only on failure, so it is cleared here after a successful
  // detach.
  handle_ = 0;
}

// --- TIBControlService --------------------------------------------------------

void TIBControlService::ServiceStart() {
  CheckActive();
  BuildStartRequest();
  SendStartRequest();
}

void TIBControlService::AddStartItem(const std::string& text, char code) {
  // An empty text adds nothing at all, not even the item code.
  if (text.empty()) return;
  // The length travels in two bytes; a longer text would be cut off silently.
  if (text.size() > kMaxShortLength)
    throw ClientLibraryError(Format("A start parameter of %zu bytes is longer than the %zu allowed",
                                    text.size(), kMaxShortLength),
                             0);
  start_request_ += code;
  AppendLittleEndian(start_request_, static_cast<uint32_t>(text.size()), 2);
  start_request_ += text;
}

void TIBControlService::AddStartItem(int32_t value, char code) {
  start_request_ += code;
  // A negative value is sent as its two's-complement bytes.
  AppendLittleEndian(start_request_, static_cast<uint32_t>(value), 4);
}

void TIBControlService::SendStartRequest() {
  std::string request;
  request.swap(start_request_);  // emptied whatever happens next
  // An action whose BuildStartRequest added nothing cannot be started.
  if (request.empty()) RaiseClientError(ibceStartParamsError);
  if (request.size() > kMaxShortLength)
    throw ClientLibraryError(Format("The start request of %zu bytes is longer than the %zu allowed",
                                    request.size(), kMaxShortLength),
                             0);
  IscStatus result = Library().Api().isc_service_start(
      StatusVector(), Handle(), nullptr, static_cast<unsigned short>(request.size()),
      request.data());
  CheckStatus(result);
}

// --- TIBControlAndQueryService ------------------------------------------------

const std::vector<char>& TIBControlAndQueryService::QueryService(const std::string& items) {
  if (items.empty()) RaiseClientError(ibceQueryParamsError);
  // For example, a BufferSize of 0 becomes 1 and 100000 becomes 65535, keeping the size within the
  // unsigned short passed to the query.
  size_t size = static_cast<size_t>(std::clamp(BufferSize(), 1, 65535));
  if (result_buffer_.size() != size) result_buffer_.assign(size, 0);
  // A short reply must not be read together with what an earlier one left.
  std::fill(result_buffer_.begin(), result_buffer_.end(), 0);
  IscStatus result = Library().Api().isc_service_query(
      StatusVector(), Handle(), nullptr, 0, nullptr, static_cast<unsigned short>(items.size()),
      items.data(), static_cast<unsigned short>(size), result_buffer_.data());
  CheckStatus(result);
  return result_buffer_;
}

std::string TIBControlAndQueryService::ReadOutputLine() {
  // Once the end has been seen, later calls return "" without querying the server.
  if (output_ended_) return "";
  // Reading lines requires a started action, which BuildStartRequest records.
  if (service_action_ == 0) RaiseClientError(ibceQueryParamsError);
  const std::vector<char>& reply = QueryService(std::string(1, isc_info_svc_line));
  // The expected reply is the item code, a two-byte length, the text, then isc_info_end.
  if (reply.size() < 3 || reply[0] != isc_info_svc_line) RaiseClientError(ibceOutputParsingError);
  long length = Library().Api().isc_vax_integer(&reply[1], 2);
  // The end marker must lie inside the reply; a length that points past it
  // means the reply was cut off or is not what was asked for.
  if (length < 0 || static_cast<size_t>(length) + 3 >= reply.size() ||
      reply[3 + length] != isc_info_end)
    RaiseClientError(ibceOutputParsingError);
  // A zero length is how the server marks the end of the output. For example, a 5-byte line needs
  // its end marker at index 8, so the reply must be at least 9 bytes.
  if (length == 0) {
    output_ended_ = true;
    return "";
  }
  output_ended_ = false;
  const char* text = &reply[3];
  // The text is cut at the first NUL inside the stated length.
  return std::string(text, std::find(text, text + length, '\0'));
}

bool TIBControlAndQueryService::IsActionRunning() {
  const std::vector<char>& reply = QueryService(std::string(1, isc_info_svc_running));
  if (reply.size() < 5 || reply[0] != isc_info_svc_running)
    RaiseClientError(ibceOutputParsingError);
  // The reply is the item code followed by a four-byte integer, and a value of 1 means the action
  // is still running.
  return Library().Api().isc_vax_integer(&reply[1], 4) == 1;
}

// --- TIBBackupService ---------------------------------------------------------

void TIBBackupService::BuildStartRequest() {
  // Checked here because AddStartItem would silently skip an empty name.
  if (database_name_.empty()) RaiseClientError(ibceStartParamsError);
  // assign discards anything left from an earlier request, and the action code comes first.
  start_request_.assign(1, isc_action_svc_backup);
  AddStartItem(database_name_, isc_spb_dbname);
  AddStartItem(static_cast<int32_t>(BackupOptionsWord(options_)), isc_spb_options);
  // The verbose flag is a bare item code with no length or value.
  if (Verbose()) start_request_ += isc_spb_verbose;
  if (blocking_factor_ > 0) AddStartItem(blocking_factor_, isc_spb_bkp_factor);
  for (const std::string& line : backup_file_) {
    if (IsBlank(line)) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) {
      AddStartItem(line, isc_spb_bkp_file);
      continue;
    }
    AddStartItem(line.substr(0, equals), isc_spb_bkp_file);
    // For example, "a.gbk=1000000" sends the file item "a.gbk" followed by a length item of
    // 1000000. A bad length throws ConvertError before the action is recorded.
    AddStartItem(StrToInt(line.substr(equals + 1)), isc_spb_bkp_length);
  }
  // Set only now, so a request that could not be built leaves no action to query.
  service_action_ = isc_action_svc_backup;
  // Cleared so the new action's output can be read even after an earlier action's output ended.
  output_ended_ = false;
}

}  // namespace tarnby
