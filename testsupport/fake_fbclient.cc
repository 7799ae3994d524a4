// A stand-in for the database client library, built as shared libraries for
// the tests: it records what the service client sends and replays scripted
// replies and failures. Control functions (fake_*) are reached through dlsym;
// see fake_fbclient.h. Build variants (FAKE_CLIENT_VERSION 5, 6 or 7, and
// FAKE_OMIT_DSQL_FETCH) mimic older or broken libraries; FAKE_REPORTED_MAJOR_VERSION
// is what a version 7 library reports as its own major version (default 7).
// Single-threaded use.
#include <stdint.h>
#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using Status = intptr_t;
using Handle = uint32_t;

// Status vectors are read as pairs of a tag and a value, ended by kArgEnd: kArgGds is followed by
// the error code (0 for success), and kArgInterpreted by a pointer to a text.
constexpr Status kArgEnd = 0, kArgGds = 1, kArgInterpreted = 5;
// The fake hands out only these two handles. Each checking call compares against one of them, so
// any other value is rejected, including the handle of the other kind of attach.
constexpr Handle kServiceHandle = 0x2a;
constexpr Handle kDatabaseHandle = 0x2b;
constexpr Status kBadHandleCode = 335544559;  // the library's "invalid service handle"

// One recorded call: its name and its arguments as raw byte strings, in a fixed order per call.
struct Event {
  std::string call;
  std::vector<std::string> parts;
};

// A scripted error: the sqlcode that isc_sqlcode will report, the code placed in the status
// vector, and the texts that isc_interprete hands out one by one.
struct Failure {
  long sqlcode;
  long code;
  std::vector<std::string> texts;
};

// All of the fake's state. fake_reset replaces it with a default-constructed one, which empties
// the event log and every queue.
struct State {
  std::vector<Event> events;
  // Keyed by call name; each queue is FIFO, so N fake_fail calls for one name make that many
  // successive calls of it fail, in order.
  std::map<std::string, std::deque<Failure>> failures;
  std::deque<std::string> replies;
  Failure last;  // texts the status vector points into
  // Set on every failure and never cleared on success, so isc_sqlcode relies on the status vector
  // to tell whether it applies.
  long sqlcode = 0;
};

// A function-local static, so each loaded copy of the library has its own state, created on first
// use.
State& state() {
  static State instance;
  return instance;
}

// The success shape takes three slots. Every recorded call writes it first, so a caller never sees
// a previous call's error.
void Clear(Status* status) {
  status[0] = kArgGds;
  status[1] = 0;
  status[2] = kArgEnd;
}

// Fills the status vector with the next scripted failure of `call`, if any.
bool ScriptedFailure(const char* call, Status* status) {
  // operator[] adds an empty queue for a name that was never scripted, so the lookup is the same
  // for scripted and unscripted calls.
  auto& queue = state().failures[call];
  if (queue.empty()) return false;
  // Copying into last before popping keeps the texts alive after the queue entry is gone. The
  // status pointers stay valid only until the next failure or reset overwrites last.
  state().last = queue.front();
  queue.pop_front();
  const Failure& failure = state().last;
  state().sqlcode = failure.sqlcode;
  int at = 0;
  status[at++] = kArgGds;
  status[at++] = failure.code;
  for (const std::string& text : failure.texts) {
    // Each text takes two slots and the end marker one, within 20 slots. Texts start at slot 2, so
    // at most eight fit (the eighth at 16 and 17, the end at 18); any further texts are dropped.
    if (at + 3 > 20) break;
    status[at++] = kArgInterpreted;
    status[at++] = reinterpret_cast<Status>(text.c_str());
  }
  // With two texts the vector reads gds, code, interpreted, pointer, interpreted, pointer, end.
  // The calling function then returns status[1], the scripted code.
  status[at] = kArgEnd;
  return true;
}

// Handle errors are not scripted. The text is still kept in last and sqlcode is set to -901, so
// isc_interprete and isc_sqlcode treat them like scripted failures.
Status Fail(Status* status, Status code, const char* text) {
  state().last = Failure{-901, code, {text}};
  state().sqlcode = -901;
  status[0] = kArgGds;
  status[1] = code;
  status[2] = kArgInterpreted;
  status[3] = reinterpret_cast<Status>(state().last.texts[0].c_str());
  status[4] = kArgEnd;
  return code;
}

}  // namespace

extern "C" {

// --- control -------------------------------------------------------------------

void fake_reset() { state() = State{}; }

// The next call of `call` fails with `code`, `sqlcode` and the texts (one per
// line of `texts`).
void fake_fail(const char* call, long sqlcode, long code, const char* texts) {
  // Splits on newlines and keeps empty pieces: a, newline, b gives two texts; a followed by a
  // newline gives a and an empty text; an empty string gives one empty text.
  Failure failure{sqlcode, code, {}};
  std::string all = texts;
  size_t start = 0;
  while (true) {
    size_t end = all.find('\n', start);
    // When no newline follows, end is npos and substr takes the rest of the string.
    failure.texts.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  state().failures[call].push_back(failure);
}

// Replies to the next queries, in order; once used up, a line query gets the
// empty line and a running query "not running".
void fake_push_reply(const char* bytes, unsigned length) {
  // Built from a pointer and a length, so a reply may contain zero bytes.
  state().replies.emplace_back(bytes, length);
}

int fake_event_count() { return static_cast<int>(state().events.size()); }
// Indexes go through at(), so an index outside the log throws std::out_of_range rather than
// reading past it.
const char* fake_event_call(int index) { return state().events.at(index).call.c_str(); }
int fake_event_part_count(int index) {
  return static_cast<int>(state().events.at(index).parts.size());
}
// The length is returned separately because parts are binary. data points into the stored string,
// so copy it before the next recorded call, which may move it.
unsigned fake_event_part(int index, int part, const char** data) {
  const std::string& text = state().events.at(index).parts.at(part);
  *data = text.data();
  return static_cast<unsigned>(text.size());
}

// --- the calls the service client makes ------------------------------------------

Status isc_service_attach(Status* status, unsigned short name_length, const char* name,
                          Handle* handle, unsigned short block_length, const char* block) {
  // Recorded before any check, so rejected and failing calls also appear in the event log.
  state().events.push_back(
      {"isc_service_attach", {std::string(name, name_length), std::string(block, block_length)}});
  Clear(status);
  // The handle check comes before the scripted failure. An attach with a non-zero handle therefore
  // fails without using up the queued failure.
  if (*handle != 0) return Fail(status, kBadHandleCode, "invalid service handle");
  if (ScriptedFailure("isc_service_attach", status)) return status[1];
  *handle = kServiceHandle;
  return 0;
}

Status isc_service_detach(Status* status, Handle* handle) {
  state().events.push_back({"isc_service_detach", {}});
  Clear(status);
  // Success zeroes the handle, so a second detach fails with the handle error.
  if (*handle != kServiceHandle) return Fail(status, kBadHandleCode, "invalid service handle");
  if (ScriptedFailure("isc_service_detach", status)) return status[1];
  *handle = 0;
  return 0;
}

Status isc_service_start(Status* status, Handle* handle, int32_t* reserved,
                         unsigned short length, const char* request) {
  (void)reserved;
  // Only the request is recorded; reserved is ignored.
  state().events.push_back({"isc_service_start", {std::string(request, length)}});
  Clear(status);
  if (*handle != kServiceHandle) return Fail(status, kBadHandleCode, "invalid service handle");
  if (ScriptedFailure("isc_service_start", status)) return status[1];
  return 0;
}

Status isc_service_query(Status* status, Handle* handle, int32_t* reserved,
                         unsigned short send_length, const char* send,
                         unsigned short request_length, const char* request,
                         unsigned short buffer_length, char* buffer) {
  (void)reserved;
  std::string items(request, request_length);
  // The parts are the send block (empty when send is null), the requested items, and the buffer
  // size as decimal text.
  state().events.push_back({"isc_service_query",
                            {std::string(send ? send : "", send_length), items,
                             std::to_string(buffer_length)}});
  Clear(status);
  if (*handle != kServiceHandle) return Fail(status, kBadHandleCode, "invalid service handle");
  if (ScriptedFailure("isc_service_query", status)) return status[1];
  std::string reply;
  // Queued replies go out first, whatever was requested. Only when none remain does the first item
  // byte choose the default.
  if (!state().replies.empty()) {
    reply = state().replies.front();
    state().replies.pop_front();
  } else if (!items.empty() && items[0] == 62) {
    reply = std::string("\x3e\0\0\x01", 4);
  } else {
    reply = std::string("\x43\0\0\0\0\x01", 6);
  }
  // Like the real library, a reply that does not fit is cut off.
  memcpy(buffer, reply.data(), reply.size() < buffer_length ? reply.size() : buffer_length);
  return 0;
}

// Databases are attached only to be dropped: both calls are recorded (attach:
// name and parameter block) and may be scripted to fail.
Status isc_attach_database(Status* status, short name_length, const char* name, Handle* handle,
                           short block_length, const char* block) {
  // There is no handle check: the handle is overwritten whatever it held.
  state().events.push_back({"isc_attach_database",
                            {std::string(name, name_length), std::string(block, block_length)}});
  Clear(status);
  if (ScriptedFailure("isc_attach_database", status)) return status[1];
  *handle = kDatabaseHandle;
  return 0;
}

Status isc_drop_database(Status* status, Handle* handle) {
  state().events.push_back({"isc_drop_database", {}});
  Clear(status);
  // Only the handle from isc_attach_database passes; a service handle is rejected.
  if (*handle != kDatabaseHandle) return Fail(status, kBadHandleCode, "invalid database handle");
  if (ScriptedFailure("isc_drop_database", status)) return status[1];
  *handle = 0;
  return 0;
}

// Detach cannot be scripted to fail; it only checks the handle.
Status isc_detach_database(Status* status, Handle* handle) {
  state().events.push_back({"isc_detach_database", {}});
  Clear(status);
  if (*handle != kDatabaseHandle) return Fail(status, kBadHandleCode, "invalid database handle");
  *handle = 0;
  return 0;
}

// Reads length bytes, least significant first, for lengths 1 to 4; null or any other length gives
// 0. For bytes 0x01 0x80 with length 2: value is 0x01, the signed last byte is -128, which shifted
// adds 0xFFFF8000, giving 0xFFFF8001, that is -32767.
int32_t isc_vax_integer(const char* bytes, short length) {
  if (bytes == nullptr || length <= 0 || length > 4) return 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes);
  uint32_t value = 0;
  int i = 0;
  for (; i < length - 1; ++i) value |= static_cast<uint32_t>(p[i]) << (8 * i);
  // The last byte carries the sign.
  int32_t top = static_cast<signed char>(p[i]);
  return static_cast<int32_t>(value + (static_cast<uint32_t>(top) << (8 * i)));
}

int32_t isc_sqlcode(const Status* status) {
  // Reports the stored sqlcode only when the vector holds an error; a success vector gives 0 even
  // after earlier failures.
  return status[0] == kArgGds && status[1] != 0 ? static_cast<int32_t>(state().sqlcode) : 0;
}

// Skips the leading code pair, walks the pairs to the next text, copies it into buffer and moves
// *vector past it, so repeated calls yield the texts in order. With two texts, the first call
// leaves *vector at slot 4, the second at slot 6, and the third returns 0 at the end marker.
int32_t isc_interprete(char* buffer, Status** vector) {
  Status* v = *vector;
  if (v[0] == kArgGds) v += 2;
  while (v[0] != kArgEnd) {
    if (v[0] == kArgInterpreted) {
      const char* text = reinterpret_cast<const char*>(v[1]);
      strcpy(buffer, text);
      *vector = v + 2;
      return static_cast<int32_t>(strlen(text));
    }
    v += 2;
  }
  *vector = v;
  return 0;
}

#if FAKE_CLIENT_VERSION >= 6
// An undefined FAKE_CLIENT_VERSION counts as 0 in #if, so such a build exports neither
// version-gated group.
int isc_rollback_retaining() { return 0; }
#endif
#if FAKE_CLIENT_VERSION >= 7
#ifndef FAKE_REPORTED_MAJOR_VERSION
#define FAKE_REPORTED_MAJOR_VERSION 7
#endif
void isc_get_client_version(char* buffer) { strcpy(buffer, "fake client"); }
// Reports the configured value, not the build level, so a version 7 build can claim another major
// version.
int isc_get_client_major_version() { return FAKE_REPORTED_MAJOR_VERSION; }
int isc_get_client_minor_version() { return 0; }
#endif

// --- names that are bound but never called ----------------------------------------

#define FAKE_UNCALLED(name) \
  int name() { return 0; }
// Each name becomes an exported function that takes nothing and returns 0; it exists only so that
// looking the symbol up by name succeeds.
FAKE_UNCALLED(BLOB_get)
FAKE_UNCALLED(BLOB_put)
FAKE_UNCALLED(isc_sql_interprete)
FAKE_UNCALLED(isc_blob_info)
FAKE_UNCALLED(isc_open_blob2)
FAKE_UNCALLED(isc_close_blob)
FAKE_UNCALLED(isc_get_segment)
FAKE_UNCALLED(isc_put_segment)
FAKE_UNCALLED(isc_create_blob2)
FAKE_UNCALLED(isc_decode_date)
FAKE_UNCALLED(isc_encode_date)
FAKE_UNCALLED(isc_dsql_free_statement)
FAKE_UNCALLED(isc_dsql_execute2)
FAKE_UNCALLED(isc_dsql_execute)
FAKE_UNCALLED(isc_dsql_set_cursor_name)
#ifndef FAKE_OMIT_DSQL_FETCH
FAKE_UNCALLED(isc_dsql_fetch)
#endif
FAKE_UNCALLED(isc_dsql_sql_info)
FAKE_UNCALLED(isc_dsql_alloc_statement2)
FAKE_UNCALLED(isc_dsql_prepare)
FAKE_UNCALLED(isc_dsql_describe_bind)
FAKE_UNCALLED(isc_dsql_describe)
FAKE_UNCALLED(isc_dsql_execute_immediate)
FAKE_UNCALLED(isc_database_info)
FAKE_UNCALLED(isc_start_multiple)
FAKE_UNCALLED(isc_commit_transaction)
FAKE_UNCALLED(isc_commit_retaining)
FAKE_UNCALLED(isc_rollback_transaction)
FAKE_UNCALLED(isc_cancel_events)
FAKE_UNCALLED(isc_que_events)
FAKE_UNCALLED(isc_event_counts)
FAKE_UNCALLED(isc_event_block)
FAKE_UNCALLED(isc_free)
FAKE_UNCALLED(isc_add_user)
FAKE_UNCALLED(isc_delete_user)
FAKE_UNCALLED(isc_modify_user)
FAKE_UNCALLED(isc_prepare_transaction)
FAKE_UNCALLED(isc_prepare_transaction2)
#if FAKE_CLIENT_VERSION >= 6
FAKE_UNCALLED(isc_decode_sql_date)
FAKE_UNCALLED(isc_decode_sql_time)
FAKE_UNCALLED(isc_decode_timestamp)
FAKE_UNCALLED(isc_encode_sql_date)
FAKE_UNCALLED(isc_encode_sql_time)
FAKE_UNCALLED(isc_encode_timestamp)
#endif
#if FAKE_CLIENT_VERSION >= 7
FAKE_UNCALLED(isc_array_gen_sdl2)
FAKE_UNCALLED(isc_array_get_slice2)
FAKE_UNCALLED(isc_array_lookup_bounds2)
FAKE_UNCALLED(isc_array_lookup_desc2)
FAKE_UNCALLED(isc_array_set_desc2)
FAKE_UNCALLED(isc_array_put_slice2)
FAKE_UNCALLED(isc_blob_default_desc2)
FAKE_UNCALLED(isc_blob_gen_bpb2)
FAKE_UNCALLED(isc_blob_lookup_desc2)
FAKE_UNCALLED(isc_blob_set_desc2)
#endif

}  // extern "C"
