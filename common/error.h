// The system's exception types and the one place where errno becomes an error.
// Every failure carries a ready-to-show message; the named kinds let callers
// tell where it came from. Safe to use from any thread.
#pragma once

#include <cstdarg>
#include <exception>
#include <stdexcept>
#include <string>

namespace tarnby {

// Base of every error the programs raise on purpose.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// Named kinds shared by several units. Units add their own (ETimer, ELogError,
// EIBInterBaseError, ...) next to the code that raises them.
class EOSError : public Exception {
 public:
  EOSError(int code, const std::string& message) : Exception(message), code_(code) {}
  int Code() const { return code_; }

 private:
  int code_;
};
class EFOpenError : public Exception {
  using Exception::Exception;
};
class EFCreateError : public Exception {
  using Exception::Exception;
};
class EConvertError : public Exception {
  using Exception::Exception;
};
class EThread : public Exception {
  using Exception::Exception;
};
class EAssertionFailed : public Exception {
  using Exception::Exception;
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
// absolute form of path and the system's text for code.
[[noreturn]] void RaiseFileOpenError(const std::string& path, int code);
[[noreturn]] void RaiseFileCreateError(const std::string& path, int code);

// Absolute form of a path (relative paths are taken from the working directory;
// the file need not exist). Used in file error messages.
std::string ExpandFileName(const std::string& path);

// "Thread Error: %s (%d)" for a failed thread-library call.
[[noreturn]] void RaiseThreadError(int result);

// "%s (%s, line %d)" as EAssertionFailed.
[[noreturn]] void RaiseAssertion(const std::string& text, const char* unit, int line);

// The class of e as the programs name it in their last words ("EFOpenError"):
// demangled, without its namespace.
std::string ErrorKindName(const std::exception& e);

}  // namespace tarnby
