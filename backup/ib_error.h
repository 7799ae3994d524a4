// Errors of the database client library and of the service client built on it:
// EIBInterBaseError carries the server's text, EIBClientError one of our own
// fixed messages chosen by code. Plain values, safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tarnby {

class EIBError : public Exception {
 public:
  EIBError(const std::string& message, int sql_code, int ib_error_code)
      : Exception(message), sql_code_(sql_code), ib_error_code_(ib_error_code) {}
  // For EIBClientError this is the client error code.
  int SQLCode() const { return sql_code_; }
  // The library's first error code (second entry of the status vector).
  int IBErrorCode() const { return ib_error_code_; }

 private:
  int sql_code_;
  int ib_error_code_;
};

class EIBInterBaseError : public EIBError {
  using EIBError::EIBError;
};
// sqlcode -551: the user lacks a privilege, usually through a role.
class EIBInterBaseRoleError : public EIBError {
  using EIBError::EIBError;
};
class EIBClientError : public EIBError {
 public:
  EIBClientError(const std::string& message, int code) : EIBError(message, code, 0) {}
};

// Client error codes this program raises.
enum TIBClientError {
  ibceLibraryNotFound = 1,
  ibceIB60Feature = 3,
  ibceOperationCancelled = 10,
  ibceSPBConstantNotSupported = 88,
  ibceSPBConstantUnknown = 89,
  ibceServiceNotAttached = 90,
  ibceServiceAttached = 91,
  ibceServerNameMissing = 92,
  ibceQueryParamsError = 93,
  ibceStartParamsError = 94,
  ibceOutputParsingError = 95,
};

// The message text of a client error code; "" for codes this program never raises.
const char* ClientErrorMessage(int code);

// EIBClientError with the code's message; an "%s" in it is replaced by argument.
[[noreturn]] void RaiseClientError(int code, const std::string& argument = "");

// Joins the texts of a status vector as the error message shows them: one per
// line, and a single final full stop dropped.
std::string JoinStatusTexts(const std::vector<std::string>& texts);

}  // namespace tarnby
