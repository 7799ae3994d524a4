/*
 * Formats printf-style into std::string, builds error texts from errno codes and file names, and
 * throws the matching error types. It also maps a caught exception's dynamic type to the kind name
 * shown for it.
 */
#include "common/error.h"

#include <cxxabi.h>
#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace tarnby {

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string result = FormatV(format, args);
  va_end(args);
  return result;
}

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // A first pass on a copy measures the output, since args can be walked only once; a zero or
  // negative length, including an encoding failure, yields an empty string.
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string result;
  if (length > 0) {
    std::vector<char> buffer(static_cast<size_t>(length) + 1);
    vsnprintf(buffer.data(), buffer.size(), format, args);
    result.assign(buffer.data(), static_cast<size_t>(length));
  }
  return result;
}

std::string SysErrorMessage(int code) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return text;
}

std::string OSErrorMessage(int code) {
  // Code 0 has no system text, so a fixed sentence is used.
  if (code == 0) return "A call to an OS function failed";
  return Format("System Error.  Code: %d.\n%s", code, SysErrorMessage(code).c_str());
}

void RaiseOSError(int code) { throw OsError(code, OSErrorMessage(code)); }

void RaiseLastOSError() { RaiseOSError(errno); }

std::string ExpandFileName(const std::string& path) {
  // Relative paths get the working directory in front, with no resolution of . or ..; if getcwd
  // fails the path is returned as given.
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (getcwd(cwd, sizeof cwd) == nullptr) return path;
  std::string base = cwd;
  if (base.empty() || base.back() != '/') base += '/';
  return base + path;
}

std::string FileOpenErrorMessage(const std::string& path, int code) {
  return Format("Cannot open file \"%s\". %s", ExpandFileName(path).c_str(),
                SysErrorMessage(code).c_str());
}

void RaiseFileOpenError(const std::string& path, int code) {
  throw FileOpenError(FileOpenErrorMessage(path, code));
}

void RaiseFileCreateError(const std::string& path, int code) {
  throw FileCreateError(Format("Cannot create file \"%s\". %s", ExpandFileName(path).c_str(),
                               SysErrorMessage(code).c_str()));
}

void RaiseThreadError(int result) {
  throw ThreadError(Format("Thread Error: %s (%d)", SysErrorMessage(result).c_str(), result));
}

void RaiseAssertion(const std::string& text, const char* unit, int line) {
  throw AssertionError(Format("%s (%s, line %d)", text.c_str(), unit, line));
}

namespace {

// The kinds whose names show in the last words of tarnby and remotetarnby and were
// renamed since, with the names those texts always carried. Error kinds of
// tarnbyctl are absent: it prints only the message.
constexpr struct {
  std::string_view kind;
  const char* shown;
} kShownKindNames[] = {
    {"Error", "Exception"},
    {"OsError", "EOSError"},
    {"FileOpenError", "EFOpenError"},
    {"FileCreateError", "EFCreateError"},
    {"ConvertError", "EConvertError"},
    {"ThreadError", "EThread"},
    {"AssertionError", "EAssertionFailed"},
    {"TimerError", "ETimer"},
    {"EventLogError", "ELogError"},
    {"ServiceError", "EIBError"},
    {"ServerError", "EIBInterBaseError"},
    {"ServerPermissionError", "EIBInterBaseRoleError"},
    {"ClientLibraryError", "EIBClientError"},
    {"CompressionError", "ECompressionError"},
    {"DaemonControlError", "EServiceManager"},
    {"SocketError", "ESocketError"},
    {"ListError", "EListError"},
};

}  // namespace

std::string ErrorKindName(const std::exception& e) {
  // typeid gives a mangled name; after demangling, everything up to the last :: is cut, so
  // tarnby::OsError is matched as OsError and shown as EOSError.
  std::string kind = typeid(e).name();
  int status = 0;
  // The demangled text is allocated with malloc and must be freed; if demangling fails the mangled
  // name is kept.
  if (char* demangled = abi::__cxa_demangle(kind.c_str(), nullptr, nullptr, &status)) {
    kind = demangled;
    free(demangled);
  }
  if (size_t colon = kind.rfind("::"); colon != std::string::npos) kind.erase(0, colon + 2);
  // Kinds missing from the table are shown under their own short name.
  for (const auto& entry : kShownKindNames)
    if (entry.kind == kind) return entry.shown;
  return kind;
}

}  // namespace tarnby
