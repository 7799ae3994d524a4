/*
 * Makes the error messages of the service client. ClientErrorMessage maps each fixed client-side
 * code to its text, RaiseClientError fills in the one argument a message may take and throws it as
 * ClientLibraryError, and JoinStatusTexts joins a server's status texts into the single message a
 * ServerError carries.
 */
#include "backup/service_error.h"

namespace tarnby {

// A value outside the listed codes falls through the switch and gets "" like kNone.
const char* ClientErrorMessage(ClientErrorCode code) {
  switch (code) {
    case ClientErrorCode::kNone:
      return "";
    case ClientErrorCode::kLibraryNotFound:
      return "InterBase library gds.so.0 not found in the path. Please install InterBase to use "
             "this functionality";
    case ClientErrorCode::kVersion6Function:
      return "%s is an InterBase 6 function. Please upgrade to InterBase 6 to use this "
             "functonality";
    case ClientErrorCode::kNotAttached:
      return "Cannot perform operation -- service is not attached";
    case ClientErrorCode::kQueryParameters:
      return "Query Parameters missing or incorrect";
    case ClientErrorCode::kStartParameters:
      return "start Parameters missing or incorrect";
    case ClientErrorCode::kUnexpectedOutput:
      return "Unexpected Output buffer value";
  }
  return "";
}

void RaiseClientError(ClientErrorCode code, const std::string& argument) {
  // The argument is substituted by hand so that a name can never act as a format.
  std::string message = ClientErrorMessage(code);
  // Only the first "%s" is replaced; for a message without one the argument is dropped. Example:
  // kVersion6Function with "isc_service_query" starts "isc_service_query is an InterBase 6
  // function".
  if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, argument);
  throw ClientLibraryError(message, code);
}

// Example: {"a", "b."} gives "a\nb", and {"a\n", "b"} also gives "a\nb"; "x.." loses only one
// stop, and an empty list gives "".
std::string JoinStatusTexts(const std::vector<std::string>& texts) {
  std::string result;
  for (const std::string& text : texts) {
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += text;
  }
  if (!result.empty() && result.back() == '.') result.pop_back();
  return result;
}

}  // namespace tarnby
