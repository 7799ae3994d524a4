// The one error kind of compression: refused settings, a failing compression library,
// a stream used the wrong way. The message is ready to show. A plain value; any thread.
#pragma once

#include "common/error.h"

namespace tarnby {

class CompressionError : public Error {
 public:
  using Error::Error;
};

}  // namespace tarnby
