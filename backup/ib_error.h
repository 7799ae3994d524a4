// Errors of the database client library and of the service client built on it:
// ServerError carries the server's text, ClientLibraryError one of our own
// fixed messages chosen by code. Plain values, safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tarnby {

// Any failure of the service client: the server's or our own.
class ServiceError : public Error {
 public:
  ServiceError(const std::string& message, int sql_code, int ib_error_code)
      : Error(message), sql_code_(sql_code), ib_error_code_(ib_error_code) {}
  // For ClientLibraryError this is the client error code.
  int SQLCode() const { return sql_code_; }
  // The library's first error code (second entry of the status vector).
  int IBErrorCode() const { return ib_error_code_; }

 private:
  int sql_code_;
  int ib_error_code_;
};

// An error the server reported, with its status text.
class ServerError : public ServiceError {
 public:
  using ServiceError::ServiceError;
};
// sqlcode -551: the user lacks a privilege, usually through a role.
class ServerPermissionError : public ServerError {
 public:
  using ServerError::ServerError;
};
// One of our own messages about the client library or its use; SQLCode is one of
// the client error codes below.
class ClientLibraryError : public ServiceError {
 public:
  ClientLibraryError(const std::string& message, int code) : ServiceError(message, code, 0) {}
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

// ClientLibraryError with the code's message; an "%s" in it is replaced by argument.
[[noreturn]] void RaiseClientError(int code, const std::string& argument = "");

// Joins the texts of a status vector as the error message shows them: one per
// line, and a single final full stop dropped.
std::string JoinStatusTexts(const std::vector<std::string>& texts);

}  // namespace tarnby
