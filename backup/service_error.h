// Errors of the database client library and of the service client built on it:
// ServerError carries the server's text, ClientLibraryError one of our own
// messages. Plain values, safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace tarnby {

// Any failure of the service client: the server's or our own.
class ServiceError : public Error {
 public:
  ServiceError(const std::string& message, int sql_code, int status_code)
      : Error(message), sql_code_(sql_code), status_code_(status_code) {}
  // The server's SQL code; for ClientLibraryError the ClientErrorCode's number.
  int SqlCode() const { return sql_code_; }
  // The library's first error code (the status vector's second entry), 0 for our own.
  int StatusCode() const { return status_code_; }

 private:
  int sql_code_;
  int status_code_;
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

// The client-side failures that have a fixed message (ClientErrorMessage); kNone
// for a message made for the occasion. The numbers are those the messages always had.
enum class ClientErrorCode {
  kNone = 0,
  kLibraryNotFound = 1,
  kVersion6Function = 3,  // the library is too old to have the named call
  kNotAttached = 90,
  kQueryParameters = 93,
  kStartParameters = 94,
  kUnexpectedOutput = 95,
};

// One of our own messages about the client library or its use.
class ClientLibraryError : public ServiceError {
 public:
  explicit ClientLibraryError(const std::string& message,
                              ClientErrorCode code = ClientErrorCode::kNone)
      : ServiceError(message, static_cast<int>(code), 0), code_(code) {}
  ClientErrorCode Code() const { return code_; }

 private:
  ClientErrorCode code_;
};

// The message text of a code; "" for kNone.
const char* ClientErrorMessage(ClientErrorCode code);

// ClientLibraryError with the code's message; an "%s" in it is replaced by argument.
[[noreturn]] void RaiseClientError(ClientErrorCode code, const std::string& argument = "");

// Joins the texts of a status vector as the error message shows them: one per
// line, and a single final full stop dropped.
std::string JoinStatusTexts(const std::vector<std::string>& texts);

}  // namespace tarnby
