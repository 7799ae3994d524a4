/*
 * Loads the database client library with dlopen and records each entry point by name, putting a
 * record that raises an error in place of any call an older library lacks. Open settles the
 * version along the way: the isc_rollback_retaining probe decides 6 or 5 and whether the service
 * calls are bound, a library that has isc_get_client_version overrides the number with its
 * reported major version, and only a number of 7 or more binds the version 7 names. After the
 * table is complete, the typed ClientEntryPoints are filled from it. A mutex-guarded loader opens
 * one instance on first use, and status errors are turned into exceptions from a status vector
 * kept for each thread.
 */
#include "backup/client_library.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>


namespace tarnby {
namespace {

// Each of these must exist; a single missing one makes Open throw and close the library.
const char* const kRequiredNames[] = {
    "BLOB_get", "BLOB_put", "isc_sqlcode", "isc_sql_interprete", "isc_interprete",
    "isc_vax_integer", "isc_blob_info", "isc_open_blob2", "isc_close_blob", "isc_get_segment",
    "isc_put_segment", "isc_create_blob2", "isc_decode_date", "isc_encode_date",
    "isc_dsql_free_statement", "isc_dsql_execute2", "isc_dsql_execute",
    "isc_dsql_set_cursor_name", "isc_dsql_fetch", "isc_dsql_sql_info",
    "isc_dsql_alloc_statement2", "isc_dsql_prepare", "isc_dsql_describe_bind",
    "isc_dsql_describe", "isc_dsql_execute_immediate", "isc_drop_database",
    "isc_detach_database", "isc_attach_database", "isc_database_info", "isc_start_multiple",
    "isc_commit_transaction", "isc_commit_retaining", "isc_rollback_transaction",
    "isc_cancel_events", "isc_que_events", "isc_event_counts", "isc_event_block", "isc_free",
    "isc_add_user", "isc_delete_user", "isc_modify_user", "isc_prepare_transaction",
    "isc_prepare_transaction2"};

// These are bound only when the probe finds isc_rollback_retaining; otherwise they become
// substitutes carrying kVersion6Function.
const char* const kVersion6Names[] = {
    "isc_service_attach", "isc_service_detach", "isc_service_query", "isc_service_start",
    "isc_decode_sql_date", "isc_decode_sql_time", "isc_decode_timestamp",
    "isc_encode_sql_date", "isc_encode_sql_time", "isc_encode_timestamp"};

// All three are bound when isc_get_client_version exists, and Bind throws if either of the other
// two is missing.
const char* const kVersionProbeNames[] = {"isc_get_client_version",
                                          "isc_get_client_major_version",
                                          "isc_get_client_minor_version"};

// These are bound only when client_version_ is at least 7 after the version probe, and are
// substituted otherwise.
const char* const kVersion7Names[] = {
    "isc_array_gen_sdl2", "isc_array_get_slice2", "isc_array_lookup_bounds2",
    "isc_array_lookup_desc2", "isc_array_set_desc2", "isc_array_put_slice2",
    "isc_blob_default_desc2", "isc_blob_gen_bpb2", "isc_blob_lookup_desc2",
    "isc_blob_set_desc2"};

const char* const kXmlNames[] = {"isc_dsql_xml_fetch", "isc_dsql_xml_fetch_all",
                                 "isc_dsql_xml_buffer_fetch"};

// RTLD_NOW resolves every symbol when the library is opened, so an incomplete library fails dlopen
// itself. RTLD_GLOBAL makes its symbols visible to libraries loaded afterwards.
constexpr int kLibraryFlags = RTLD_NOW | RTLD_GLOBAL;
constexpr size_t kInterpretBufferSize = 20480;

// Only the first "%s" is replaced, so kIB70Message with "isc_blob_gen_bpb2" begins
// "isc_blob_gen_bpb2 is an InterBase 7.0 function". The format must contain "%s": find would
// otherwise return npos and replace would throw std::out_of_range.
std::string WithName(const char* format, const std::string& name) {
  std::string message = format;
  message.replace(message.find("%s"), 2, name);
  return message;
}

const char* const kIB70Message =
    "%s is an InterBase 7.0 function. Please upgrade to InterBase 7.0 to use this functonality";
const char* const kIB65Message =
    "%s is an InterBase 6.5 function. Please upgrade to InterBase 6.5 to use this functonality";

// A name as a template argument, so that each substitute knows whom it stands for.
template <size_t N>
struct EntryName {
  // N counts the terminating NUL, so name holds a terminated C string that Call can pass on.
  constexpr EntryName(const char (&text)[N]) { std::copy_n(text, N, name); }
  char name[N];
};

// The primary template is only declared, so only function pointer types match. The specialization
// deduces R and A from the member's type, which gives Call exactly the signature of the pointer it
// is assigned to; Call ignores its arguments.
template <EntryName kName, typename Fn>
struct Version6Substitute;
template <EntryName kName, typename R, typename... A>
struct Version6Substitute<kName, R (*)(A...)> {
  static R Call(A...) { RaiseClientError(ClientErrorCode::kVersion6Function, kName.name); }
};

// dlerror returns null when no error is pending, and this function then returns an empty string.
std::string LoaderError() {
  const char* text = dlerror();
  return text ? text : "";
}

}  // namespace

std::unique_ptr<ClientLibrary> ClientLibrary::Open(const std::vector<std::string>& candidates) {
  // Some old client libraries expect crypt() to be loaded already; whether it is
  // there does not matter to us.
  static void* const aux_library = dlopen("libcrypt.so", kLibraryFlags);
  (void)aux_library;

  // The constructor is private, so the object is created with new here instead of make_unique.
  std::unique_ptr<ClientLibrary> library(new ClientLibrary);
  // The first candidate that opens wins and later ones are never tried; if none opens, handle_
  // stays null.
  for (const std::string& name : candidates) {
    if ((library->handle_ = dlopen(name.c_str(), kLibraryFlags)) != nullptr) {
      library->file_name_ = name;
      break;
    }
  }
  // Not opening a candidate is not an exception here; the loader raises kLibraryNotFound on this
  // nullptr.
  if (library->handle_ == nullptr) return nullptr;

  // Whether the service calls exist is the probe's answer alone: the major version
  // a library reports later is a number of its own (the client of server version 5
  // reports 5) and says nothing about them.
  const bool has_service_calls = dlsym(library->handle_, "isc_rollback_retaining") != nullptr;
  // Any failure below closes the handle before rethrowing, and the unique_ptr then frees the
  // half-filled object.
  try {
    for (const char* name : kRequiredNames) library->Bind(name);

    if (has_service_calls) {
      // A provisional number: a library that reports its own version overwrites it below.
      library->client_version_ = 6;
      library->Bind("isc_rollback_retaining");
      for (const char* name : kVersion6Names) library->Bind(name);
    } else {
      library->client_version_ = 5;
      library->Substitute("isc_rollback_retaining",
                          WithName(ClientErrorMessage(ClientErrorCode::kVersion6Function), "isc_rollback_retaining"),
                          ClientErrorCode::kVersion6Function);
      for (const char* name : kVersion6Names)
        library->Substitute(name, WithName(ClientErrorMessage(ClientErrorCode::kVersion6Function), name),
                            ClientErrorCode::kVersion6Function);
    }

    if (dlsym(library->handle_, "isc_get_client_version") != nullptr) {
      for (const char* name : kVersionProbeNames) library->Bind(name);
      auto major = reinterpret_cast<int (*)()>(library->Address("isc_get_client_major_version"));
      // For example, a library that reports 7 here binds the version 7 names in the next loop,
      // while one that reports 5 but passed the probe keeps its service calls.
      library->client_version_ = major();
    } else {
      for (const char* name : kVersionProbeNames)
        library->Substitute(name, WithName(kIB70Message, name), ClientErrorCode::kNone);
    }

    for (const char* name : kVersion7Names) {
      if (library->client_version_ >= 7)
        library->Bind(name);
      else
        library->Substitute(name, WithName(kIB70Message, name), ClientErrorCode::kNone);
    }

    // The XML helpers live in a library of their own that current
    // distributions do not ship; bind them into the same table all the same.
    void* xml = dlopen("ibxml.so.0", kLibraryFlags);
    for (const char* name : kXmlNames) {
      if (xml == nullptr) {
        library->Substitute(name, WithName(kIB65Message, name), ClientErrorCode::kNone);
        continue;
      }
      // A found library must provide every XML name: a missing one throws and aborts Open.
      void* address = dlsym(xml, name);
      if (address == nullptr)
        throw ClientLibraryError(
            Format("Error loading %s, Error Code = %s", name, LoaderError().c_str()));
      // The binding is pushed directly because Bind would look the name up in handle_ and not in
      // this library.
      library->bindings_.push_back({name, address, "", ClientErrorCode::kNone});
    }
  } catch (...) {
    dlclose(library->handle_);
    throw;
  }

  // Each name given to bind here is a required name bound above, so Address returns a real
  // function address for it.
  ClientEntryPoints& api = library->api_;
  // The void* is cast to the exact type of the member being set, which is taken from decltype.
  auto bind = [&](auto& pointer, const char* name) {
    pointer = reinterpret_cast<std::remove_reference_t<decltype(pointer)>>(library->Address(name));
  };
  bind(api.isc_vax_integer, "isc_vax_integer");
  bind(api.isc_sqlcode, "isc_sqlcode");
  bind(api.isc_interprete, "isc_interprete");
  bind(api.isc_attach_database, "isc_attach_database");
  bind(api.isc_detach_database, "isc_detach_database");
  bind(api.isc_drop_database, "isc_drop_database");
  // The probe, and not client_version_, decides which service calls are bound, matching the choice
  // made for the binding table.
  if (has_service_calls) {
    bind(api.isc_service_attach, "isc_service_attach");
    bind(api.isc_service_detach, "isc_service_detach");
    bind(api.isc_service_query, "isc_service_query");
    bind(api.isc_service_start, "isc_service_start");
  } else {
    api.isc_service_attach =
        Version6Substitute<"isc_service_attach", decltype(api.isc_service_attach)>::Call;
    api.isc_service_detach =
        Version6Substitute<"isc_service_detach", decltype(api.isc_service_detach)>::Call;
    api.isc_service_query =
        Version6Substitute<"isc_service_query", decltype(api.isc_service_query)>::Call;
    api.isc_service_start =
        Version6Substitute<"isc_service_start", decltype(api.isc_service_start)>::Call;
  }
  return library;
}

void ClientLibrary::Bind(const char* name) {
  // Clearing a pending error first makes LoaderError report this lookup's message and not an older
  // one.
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr)
    throw ClientLibraryError(
        Format("Error loading %s, Error Code = %s", name, LoaderError().c_str()));
  bindings_.push_back({name, address, "", ClientErrorCode::kNone});
}

void ClientLibrary::Substitute(const char* name, const std::string& message,
                               ClientErrorCode code) {
  bindings_.push_back({name, nullptr, message, code});
}

// A linear search that returns the first match; it returns nullptr both for substituted names and
// for names that were never bound.
void* ClientLibrary::Address(const char* name) const {
  for (const Binding& binding : bindings_)
    if (binding.name == name) return binding.address;
  return nullptr;
}

// Unlike Address, a substitute raises its stored message and code here, and a name that is not in
// the table raises "Entry point %s is not bound".
void* ClientLibrary::EntryPoint(const std::string& name) const {
  for (const Binding& binding : bindings_) {
    if (binding.name != name) continue;
    if (binding.address == nullptr)
      throw ClientLibraryError(binding.missing_message, binding.missing_code);
    return binding.address;
  }
  throw ClientLibraryError(Format("Entry point %s is not bound", name.c_str()));
}

// The lookup goes straight to the library and bypasses the binding table, so its result is never
// recorded.
void* ClientLibrary::OptionalEntryPoint(const char* name) const { return dlsym(handle_, name); }

void ClientLibrary::RaiseStatusError() const {
  IscStatus* status = StatusVector();
  // The SQL code is taken from the start of the vector; isc_interprete then advances only cursor,
  // so status still points at the start when status[1] is read below.
  int sql_code = api_.isc_sqlcode(status);
  std::vector<std::string> texts;
  std::vector<char> buffer(kInterpretBufferSize);
  IscStatus* cursor = status;
  // Each text takes at least one entry of the vector, so this bound is never
  // reached by a sane library; it only keeps a broken one from looping forever.
  for (int i = 0; i < kStatusVectorLength; ++i) {
    // The buffer is cleared before each call, and its last byte is forced to NUL after the call,
    // so each text is terminated even when the library fills the whole buffer.
    buffer[0] = '\0';
    if (api_.isc_interprete(buffer.data(), &cursor) <= 0) break;
    buffer.back() = '\0';
    texts.emplace_back(buffer.data());
  }
  std::string message = JoinStatusTexts(texts);
  const int status_code = static_cast<int>(status[1]);
  // An SQL code of -551 is raised as ServerPermissionError, and any other code as ServerError.
  if (sql_code == -551) throw ServerPermissionError(message, sql_code, status_code);
  throw ServerError(message, sql_code, status_code);
}

const ClientLibrary& ClientLibraryLoader::Check() {
  // Holding the lock means concurrent first calls open the library only once. A failed open leaves
  // library_ null, so the next call tries again.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!library_) library_ = ClientLibrary::Open(candidates_);
  if (!library_) RaiseClientError(ClientErrorCode::kLibraryNotFound);
  return *library_;
}

const ClientLibrary* ClientLibraryLoader::Loaded() {
  std::lock_guard<std::mutex> lock(mutex_);
  return library_.get();
}

std::vector<std::string> DefaultClientLibraryNames() {
  // An empty value counts as unset.
  const char* chosen = getenv("TARNBY_FBCLIENT");
  if (chosen != nullptr && *chosen != '\0') return {chosen};
  return {"libgds.so.0", "libfbclient.so.2", "libfbclient.so"};
}

namespace {

// A function-local static, so it is constructed once on first use and its initialization is
// thread-safe.
ClientLibraryLoader& ProcessLoader() {
  static ClientLibraryLoader loader(DefaultClientLibraryNames());
  return loader;
}

}  // namespace

const ClientLibrary& CheckClientLibrary() { return ProcessLoader().Check(); }

const ClientLibrary* LoadedClientLibrary() { return ProcessLoader().Loaded(); }

IscStatus* StatusVector() {
  // The array starts zeroed and is separate for each thread, so RaiseStatusError reads the status
  // left by the calling thread's own last call.
  thread_local IscStatus status[kStatusVectorLength] = {};
  return status;
}

}  // namespace tarnby
