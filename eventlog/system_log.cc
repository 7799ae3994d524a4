#include "eventlog/system_log.h"

#include <syslog.h>

#include <memory>

namespace tarnby::system_log {
namespace {

// The C library keeps only the pointer handed to openlog, so the text must
// outlive the connection; one process has one connection, hence one copy.
std::unique_ptr<std::string> g_identity;

}  // namespace

void Open(const std::string& identity) {
  auto copy = std::make_unique<std::string>(identity);
  openlog(copy->c_str(), LOG_NOWAIT, LOG_USER);
  // Only now may the previous copy go: openlog no longer points at it.
  g_identity = std::move(copy);
}

void Close() {
  closelog();
  g_identity.reset();
}

void Write(int priority, const std::string& level, const std::string& message) {
  syslog(priority, "[%s] %s", level.c_str(), message.c_str());
}

}  // namespace tarnby::system_log
