// Client of the database server's service manager: attaches, starts a backup
// and reads its output or polls until it ends. One object is used by one
// thread; it refers to a ClientLibrary that must outlive it.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "backup/ib_client_library.h"

namespace tarnby {

enum class TProtocol { TCP = 0, SPX = 1, NamedPipe = 2, Local = 3 };

// Attachment to a service manager: where it is, who logs in, the handle.
class TIBCustomService {
 public:
  // Uses the process's client library (CheckClientLibrary), failing with its
  // message when none can be loaded.
  TIBCustomService();
  explicit TIBCustomService(const ClientLibrary& library);
  TIBCustomService(const TIBCustomService&) = delete;
  TIBCustomService& operator=(const TIBCustomService&) = delete;
  // Detaches when attached; a failing detach is not reported from here.
  virtual ~TIBCustomService();

  const std::string& ServerName() const { return server_name_; }
  // Also moves Protocol between Local and TCP to match an empty or given name.
  void SetServerName(const std::string& value);
  TProtocol Protocol() const { return protocol_; }
  // Local empties ServerName.
  void SetProtocol(TProtocol value);

  // Attach parameters as "name=value" lines.
  const std::vector<std::string>& Params() const { return params_; }
  void SetParams(const std::vector<std::string>& lines);
  // Value of the first line named `name` (ASCII case ignored), "" when none.
  std::string Param(const std::string& name) const;
  // Replaces or appends the line; an empty value removes it.
  void SetParam(const std::string& name, const std::string& value);

  bool LoginPrompt() const { return login_prompt_; }
  void SetLoginPrompt(bool value) { login_prompt_ = value; }
  // Called on Attach when LoginPrompt is on; may change the parameters.
  std::function<void(std::vector<std::string>& params)> OnLogin;
  std::function<void()> OnAttach;

  // Reply buffer size of each query (bytes, 1 to 65535).
  int BufferSize() const { return buffer_size_; }
  void SetBufferSize(int value) { buffer_size_ = value; }

  // True exactly while a service handle is held.
  bool Active() const { return handle_ != 0; }
  void SetActive(bool value);
  void Attach();
  void Detach();

  // The attach block built from Params: 2, 2, then per parameter its item
  // code, one length byte and the value.
  std::string BuildAttachBlock() const;

 protected:
  const ClientLibrary& Library() const { return *library_; }
  IscSvcHandle* Handle() { return &handle_; }
  void CheckActive() const;
  void CheckInactive() const;
  // After a service call: a non-zero result drops the handle and raises the
  // library's status error.
  void CheckStatus(IscStatus result);

 private:
  const ClientLibrary* library_;
  IscSvcHandle handle_ = 0;
  std::string server_name_;
  TProtocol protocol_ = TProtocol::Local;
  std::vector<std::string> params_;
  bool params_changed_ = true;
  std::string attach_block_;
  bool login_prompt_ = true;
  int buffer_size_ = 32000;
};

// A service that is told to start an action.
class TIBControlService : public TIBCustomService {
 public:
  using TIBCustomService::TIBCustomService;
  // Builds the action's request and sends it; the service must be attached.
  void ServiceStart();

 protected:
  // Fills the start request; an action with nothing to send leaves it empty.
  virtual void BuildStartRequest() {}
  // Appends code, 2-byte little-endian length and the text; nothing for "".
  void AddStartItem(const std::string& text, char code);
  // Appends code and the value as 4 bytes little-endian.
  void AddStartItem(int32_t value, char code);

  std::string start_request_;

 private:
  void SendStartRequest();
};

// A started action whose progress is read back.
class TIBControlAndQueryService : public TIBControlService {
 public:
  using TIBControlService::TIBControlService;

  // The next output line, or "" at the end (then OutputEnded is true).
  std::string ReadOutputLine();
  bool IsActionRunning();
  bool OutputEnded() const { return output_ended_; }
  int ServiceAction() const { return service_action_; }

 protected:
  // One query for `items`; returns the reply buffer (BufferSize bytes).
  const std::vector<char>& QueryService(const std::string& items);

  bool output_ended_ = false;
  int service_action_ = 0;

 private:
  std::vector<char> result_buffer_;
};

class TIBBackupRestoreService : public TIBControlAndQueryService {
 public:
  using TIBControlAndQueryService::TIBControlAndQueryService;
  bool Verbose() const { return verbose_; }
  void SetVerbose(bool value) { verbose_ = value; }

 private:
  bool verbose_ = false;
};

enum class TIBBackupOption {
  IgnoreChecksums,      // 0x01
  IgnoreLimbo,          // 0x02
  MetadataOnly,         // 0x04
  NoGarbageCollection,  // 0x08
  OldMetadataDesc,      // 0x10
  NonTransportable,     // 0x20
  ConvertExtTables,     // 0x40
};
using TIBBackupOptions = std::set<TIBBackupOption>;

// The backup action: database on the server, backup file(s) written there.
class TIBBackupService : public TIBBackupRestoreService {
 public:
  using TIBBackupRestoreService::TIBBackupRestoreService;

  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(const std::string& value) { database_name_ = value; }
  // Lines "file" or "file=length in bytes" for a backup split over files.
  std::vector<std::string>& BackupFile() { return backup_file_; }
  const std::vector<std::string>& BackupFile() const { return backup_file_; }
  TIBBackupOptions& Options() { return options_; }
  const TIBBackupOptions& Options() const { return options_; }
  int BlockingFactor() const { return blocking_factor_; }
  void SetBlockingFactor(int value) { blocking_factor_ = value; }

 protected:
  void BuildStartRequest() override;

 private:
  std::string database_name_;
  std::vector<std::string> backup_file_;
  TIBBackupOptions options_;
  int blocking_factor_ = 0;
};

// The options word of a backup request.
uint32_t BackupOptionsWord(const TIBBackupOptions& options);

}  // namespace tarnby
