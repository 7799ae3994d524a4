// Test-side handle on a fake client library (fake_fbclient.cc): scripts its
// replies and failures and reads back what it received. The fake keeps one
// state per library file; tests reset it before use. Test thread only.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarnby::testing {

class FakeClient {
 public:
  struct Event {
    std::string call;
    std::vector<std::string> parts;  // attach: name, block; start: request; query: send, items, size
  };

  explicit FakeClient(const std::string& path)
      : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
    if (handle_ == nullptr) throw std::runtime_error("cannot open " + path + ": " + dlerror());
    Find(reset_, "fake_reset");
    Find(fail_, "fake_fail");
    Find(push_reply_, "fake_push_reply");
    Find(event_count_, "fake_event_count");
    Find(event_call_, "fake_event_call");
    Find(event_part_count_, "fake_event_part_count");
    Find(event_part_, "fake_event_part");
    reset_();
  }
  FakeClient(const FakeClient&) = delete;
  FakeClient& operator=(const FakeClient&) = delete;
  ~FakeClient() { dlclose(handle_); }

  void Reset() { reset_(); }
  // The next call named `call` fails; `texts` holds one status text per line.
  void Fail(const std::string& call, long sqlcode, long code, const std::string& texts) {
    fail_(call.c_str(), sqlcode, code, texts.c_str());
  }
  void PushReply(const std::string& bytes) {
    push_reply_(bytes.data(), static_cast<unsigned>(bytes.size()));
  }
  std::vector<Event> Events() const {
    std::vector<Event> events;
    for (int i = 0; i < event_count_(); ++i) {
      Event event{event_call_(i), {}};
      for (int part = 0; part < event_part_count_(i); ++part) {
        const char* data = nullptr;
        unsigned length = event_part_(i, part, &data);
        event.parts.emplace_back(data, length);
      }
      events.push_back(event);
    }
    return events;
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const Event& event : Events()) calls.push_back(event.call);
    return calls;
  }

 private:
  template <typename Fn>
  void Find(Fn& function, const char* name) {
    function = reinterpret_cast<Fn>(dlsym(handle_, name));
    if (function == nullptr) throw std::runtime_error(std::string("fake lacks ") + name);
  }

  void* handle_;
  void (*reset_)() = nullptr;
  void (*fail_)(const char*, long, long, const char*) = nullptr;
  void (*push_reply_)(const char*, unsigned) = nullptr;
  int (*event_count_)() = nullptr;
  const char* (*event_call_)(int) = nullptr;
  int (*event_part_count_)(int) = nullptr;
  unsigned (*event_part_)(int, int, const char**) = nullptr;
};

}  // namespace tarnby::testing
