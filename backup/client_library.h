// The database client library, opened at run time and bound by name. A
// ClientLibrary is immutable once opened and may be used from any thread; the
// process keeps one behind CheckClientLibrary(). Each thread has its own status vector.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backup/service_error.h"

namespace tarnby {

// The library's 64-bit ABI: the status type is pointer-sized, handles are 32 bits.
using IscStatus = intptr_t;
using IscLong = int32_t;
using IscSvcHandle = uint32_t;
using IscResvHandle = IscLong;
using IscDbHandle = uint32_t;
inline constexpr int kStatusVectorLength = 20;

// The entry points this program calls. Every pointer is callable: it is either
// the library's function or a substitute that raises ClientLibraryError.
struct ClientEntryPoints {
  IscStatus (*isc_service_attach)(IscStatus* status, unsigned short name_length,
                                  const char* name, IscSvcHandle* handle,
                                  unsigned short block_length, const char* block) = nullptr;
  IscStatus (*isc_service_detach)(IscStatus* status, IscSvcHandle* handle) = nullptr;
  IscStatus (*isc_service_query)(IscStatus* status, IscSvcHandle* handle, IscResvHandle* reserved,
                                 unsigned short send_length, const char* send,
                                 unsigned short request_length, const char* request,
                                 unsigned short buffer_length, char* buffer) = nullptr;
  IscStatus (*isc_service_start)(IscStatus* status, IscSvcHandle* handle, IscResvHandle* reserved,
                                 unsigned short length, const char* request) = nullptr;
  // A database is attached only to be dropped (a scratch database of a verification).
  IscStatus (*isc_attach_database)(IscStatus* status, short name_length, const char* name,
                                   IscDbHandle* handle, short block_length,
                                   const char* block) = nullptr;
  IscStatus (*isc_detach_database)(IscStatus* status, IscDbHandle* handle) = nullptr;
  IscStatus (*isc_drop_database)(IscStatus* status, IscDbHandle* handle) = nullptr;
  IscLong (*isc_vax_integer)(const char* bytes, short length) = nullptr;
  IscLong (*isc_sqlcode)(const IscStatus* status) = nullptr;
  IscLong (*isc_interprete)(char* buffer, IscStatus** status) = nullptr;
};

class ClientLibrary {
 public:
  // Opens the first candidate file that the loader can open (global symbol
  // visibility, immediate binding) and binds it. Returns nullptr when none
  // opens; raises ClientLibraryError "Error loading %s, Error Code = %s" when one
  // opens but lacks a required name (it is closed again, so nothing half-bound
  // is ever used and a later call tries afresh).
  static std::unique_ptr<ClientLibrary> Open(const std::vector<std::string>& candidates);

  ClientLibrary(const ClientLibrary&) = delete;
  ClientLibrary& operator=(const ClientLibrary&) = delete;
  // The library stays loaded: its own threads and exit handlers may still need it.
  ~ClientLibrary() = default;

  const std::string& FileName() const { return file_name_; }
  // 5 or 6 as probed, or the library's own major version when it reports one.
  // Which calls are bound follows the probe, not this number: a library that
  // reports 5 but has isc_rollback_retaining keeps its service calls.
  int ClientVersion() const { return client_version_; }
  const ClientEntryPoints& Api() const { return api_; }

  // Address of any bound name; raises the substitute's ClientLibraryError for a
  // name the library lacks, and ClientLibraryError for a name it never binds.
  void* EntryPoint(const std::string& name) const;

  // Address of a name outside the bound set that the library may lack (such
  // as fb_shutdown); nullptr when it has no such name.
  void* OptionalEntryPoint(const char* name) const;

  // Raises ServerError or ServerPermissionError from the calling
  // thread's status vector, after a call returned non-zero.
  [[noreturn]] void RaiseStatusError() const;

 private:
  struct Binding {
    std::string name;
    void* address = nullptr;
    std::string missing_message;  // what the substitute raises
    ClientErrorCode missing_code = ClientErrorCode::kNone;
  };

  ClientLibrary() = default;
  void Bind(const char* name);
  void Substitute(const char* name, const std::string& message, ClientErrorCode code);
  void* Address(const char* name) const;

  std::string file_name_;
  void* handle_ = nullptr;
  int client_version_ = 0;
  std::vector<Binding> bindings_;
  ClientEntryPoints api_;
};

// Loads a library on first use and, while none could be opened, on every
// later check again, so a library installed later is picked up. Thread-safe.
class ClientLibraryLoader {
 public:
  explicit ClientLibraryLoader(std::vector<std::string> candidates)
      : candidates_(std::move(candidates)) {}
  // Raises ClientLibraryError kLibraryNotFound when no candidate opens.
  const ClientLibrary& Check();
  // The library once a check has opened it, else nullptr; never loads.
  const ClientLibrary* Loaded();

 private:
  std::mutex mutex_;
  std::vector<std::string> candidates_;
  std::unique_ptr<ClientLibrary> library_;
};

// The file named by TARNBY_FBCLIENT alone when it is set and not empty (an
// administrator's explicit choice is never silently replaced by another
// library); otherwise "libgds.so.0", "libfbclient.so.2", "libfbclient.so".
std::vector<std::string> DefaultClientLibraryNames();

// The process's library, loaded from DefaultClientLibraryNames().
const ClientLibrary& CheckClientLibrary();

// The process's library when a check has loaded it, else nullptr; never loads.
const ClientLibrary* LoadedClientLibrary();

// The calling thread's status vector (kStatusVectorLength entries).
IscStatus* StatusVector();

}  // namespace tarnby
