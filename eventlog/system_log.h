// The process's one connection to the system log (openlog/closelog/syslog).
// Keeps its own copy of the identity so the text stays valid while the log is
// open. Callers serialise Open/Close; Write may run on any thread.
#pragma once

#include <string>

namespace tarnby::system_log {

// openlog(identity, LOG_NOWAIT, LOG_USER). Replaces the identity of an earlier Open.
void Open(const std::string& identity);

// closelog(); the identity copy is released afterwards.
void Close();

// syslog(priority, "[%s] %s", level, message): the message is never a format.
void Write(int priority, const std::string& level, const std::string& message);

}  // namespace tarnby::system_log
