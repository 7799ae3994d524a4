#include "common/error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace tarnby {
namespace {

TEST(Error, OSErrorMessageHasTwoSpacesAndTextOnNextLine) {
  EXPECT_EQ(OSErrorMessage(2), "System Error.  Code: 2.\nNo such file or directory");
  EXPECT_EQ(OSErrorMessage(0), "A call to an OS function failed");
  try {
    errno = ENOENT;
    RaiseLastOSError();
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Code(), ENOENT);
  }
}

TEST(Error, FileErrorsNameTheAbsolutePath) {
  try {
    RaiseFileCreateError("/nonexistent/x.pid", ENOENT);
    FAIL();
  } catch (const EFCreateError& e) {
    EXPECT_STREQ(e.what(), "Cannot create file \"/nonexistent/x.pid\". No such file or directory");
  }
  try {
    RaiseFileOpenError("rel.cfg", EACCES);
    FAIL();
  } catch (const EFOpenError& e) {
    std::string text = e.what();
    EXPECT_EQ(text.rfind("Cannot open file \"/", 0), 0u) << text;
    EXPECT_NE(text.find("/rel.cfg\". Permission denied"), std::string::npos) << text;
  }
}

TEST(Error, AssertionAndThreadFormats) {
  try {
    RaiseAssertion("No timer event", "ThreadedTimer", 292);
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "No timer event (ThreadedTimer, line 292)");
  }
  try {
    RaiseThreadError(22);
  } catch (const EThread& e) {
    EXPECT_STREQ(e.what(), "Thread Error: Invalid argument (22)");
  }
}

class ELocalKind : public Exception {
  using Exception::Exception;
};

TEST(Error, KindNameIsTheClassWithoutItsNamespaces) {
  EXPECT_EQ(ErrorKindName(EFOpenError("x")), "EFOpenError");
  EXPECT_EQ(ErrorKindName(ELocalKind("x")), "ELocalKind");  // tarnby::(anonymous namespace)::
  EXPECT_EQ(ErrorKindName(std::runtime_error("x")), "runtime_error");
  const Exception& by_base = EThread("x");
  EXPECT_EQ(ErrorKindName(by_base), "EThread");
}

}  // namespace
}  // namespace tarnby
