// The system's exception types and the one place where errno becomes an error.
// Every failure carries a ready-to-show message; the named kinds let callers
// tell where it came from. Safe to use from any thread.
#pragma once

#include <cstdarg>
#include <exception>
#include <stdexcept>
#include <string>

namespace tarnby {

// Base of every error the programs raise on purpose. The kinds form one shallow
// tree: each unit declares its own next to the code that raises it (TimerError,
// EventLogError, ServiceError, CompressionError, SocketError, ...), derived from
// Error directly unless it is a finer case of another kind.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// Kinds shared by several units.

// A failed system call; code is its errno value.
class OsError : public Error {
 public:
  OsError(int code, const std::string& message) : Error(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};
// A file that could not be opened for reading.
class FileOpenError : public Error {
 public:
  using Error::Error;
};
// A file that could not be created or written.
class FileCreateError : public Error {
 public:
  using Error::Error;
};
// A value that cannot be converted to or from its text.
class ConvertError : public Error {
 public:
  using Error::Error;
};
// A thread that could not be started or stopped.
class ThreadError : public Error {
 public:
  using Error::Error;
};
// A broken assumption of our own code: a bug, never bad input.
class AssertionError : public Error {
 public:
  using Error::Error;
};

// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// strerror(code) without the thread-safety trap of strerror.
std::string SysErrorMessage(int code);

// "System Error.  Code: %d.\n%s", or "A call to an OS function failed" for 0.
std::string OSErrorMessage(int code);
[[noreturn]] void RaiseOSError(int code);
[[noreturn]] void RaiseLastOSError();  // uses errno

// "Cannot open file "%s". %s" / "Cannot create file "%s". %s" with the
// absolute form of path and the system's text for code. FileOpenErrorMessage is
// that text for callers that report instead of raising.
std::string FileOpenErrorMessage(const std::string& path, int code);
[[noreturn]] void RaiseFileOpenError(const std::string& path, int code);
[[noreturn]] void RaiseFileCreateError(const std::string& path, int code);

// Absolute form of a path (relative paths are taken from the working directory;
// the file need not exist). Used in file error messages.
std::string ExpandFileName(const std::string& path);

// "Thread Error: %s (%d)" for a failed thread-library call.
[[noreturn]] void RaiseThreadError(int result);

// "%s (%s, line %d)" as AssertionError.
[[noreturn]] void RaiseAssertion(const std::string& text, const char* unit, int line);

// The kind of e as the programs name it in their last words ("tarnby: <kind>:
// <message>"). Those texts predate the present class names, so a kind that was
// renamed keeps its old name there ("EFOpenError" for FileOpenError); any other
// class shows its own name, demangled and without its namespaces.
std::string ErrorKindName(const std::exception& e);

}  // namespace tarnby
