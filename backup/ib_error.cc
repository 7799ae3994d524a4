/*
 * Maps client error codes to fixed message texts, raises them as ClientLibraryError, and joins a
 * status vector's texts into one message. RaiseClientError looks up the text through
 * ClientErrorMessage and fills in its single placeholder before throwing.
 */
#include "backup/ib_error.h"

namespace tarnby {

const char* ClientErrorMessage(int code) {
  switch (code) {
    case ibceLibraryNotFound:
      return "InterBase library gds.so.0 not found in the path. Please install InterBase to use "
             "this functionality";
    case ibceIB60Feature:
      return "%s is an InterBase 6 function. Please upgrade to InterBase 6 to use this "
             "functonality";
    case ibceOperationCancelled:
      return "Operation cancelled at user's request";
    case ibceSPBConstantNotSupported:
      return "SPB Constant Not supported";
    case ibceSPBConstantUnknown:
      return "SPB Constant Unknown";
    case ibceServiceNotAttached:
      return "Cannot perform operation -- service is not attached";
    case ibceServiceAttached:
      return "Cannot perform operation -- service is attached";
    case ibceServerNameMissing:
      return "Server Name Missing";
    case ibceQueryParamsError:
      return "Query Parameters missing or incorrect";
    case ibceStartParamsError:
      return "start Parameters missing or incorrect";
    case ibceOutputParsingError:
      return "Unexpected Output buffer value";
    default:
      // Unknown codes give an empty message, so RaiseClientError then throws with an empty text.
      return "";
  }
}

void RaiseClientError(int code, const std::string& argument) {
  // The argument is substituted by hand so that a name can never act as a format.
  std::string message = ClientErrorMessage(code);
  // Only the first "%s" is replaced, and the argument is inserted as is. For example,
  // ibceIB60Feature with "Backup" becomes "Backup is an InterBase 6 function...".
  if (size_t at = message.find("%s"); at != std::string::npos) message.replace(at, 2, argument);
  throw ClientLibraryError(message, code);
}

std::string JoinStatusTexts(const std::vector<std::string>& texts) {
  std::string result;
  for (const std::string& text : texts) {
    // A newline is added only between texts and only when the previous text does not already end
    // in one. For example, {"a", "b."} becomes "a\nb".
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += text;
  }
  // Only one trailing full stop is removed; an empty input gives "".
  if (!result.empty() && result.back() == '.') result.pop_back();
  return result;
}

}  // namespace tarnby
