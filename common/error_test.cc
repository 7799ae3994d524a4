/*
 * Checks the texts and kinds that the raising helpers produce, and the names ErrorKindName gives.
 * Expected strings hold the C library's English texts for the errno values used, so they pin both
 * each format's wording and the system text appended to it.
 */
#include "common/error.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace tarnby {
namespace {

TEST(Error, OSErrorMessageHasTwoSpacesAndTextOnNextLine) {
  EXPECT_EQ(OSErrorMessage(2), "System Error.  Code: 2.\nNo such file or directory");
  EXPECT_EQ(OSErrorMessage(0), "A call to an OS function failed");
  try {
    // errno is set just before the call because RaiseLastOSError reads it; the caught OsError must
    // carry that same value as its code.
    errno = ENOENT;
    RaiseLastOSError();
  } catch (const OsError& e) {
    EXPECT_EQ(e.Code(), ENOENT);
  }
}

TEST(Error, FileErrorsNameTheAbsolutePath) {
  try {
    RaiseFileCreateError("/nonexistent/x.pid", ENOENT);
    FAIL();
  } catch (const FileCreateError& e) {
    EXPECT_STREQ(e.what(), "Cannot create file \"/nonexistent/x.pid\". No such file or directory");
  }
  try {
    RaiseFileOpenError("rel.cfg", EACCES);
    FAIL();
  } catch (const FileOpenError& e) {
    std::string text = e.what();
    // rfind at position 0 matches only at the start, so this is a starts-with check: the relative
    // name is expanded against the working directory, whose path varies, so only the leading slash
    // and the tail are checked.
    EXPECT_EQ(text.rfind("Cannot open file \"/", 0), 0u) << text;
    EXPECT_NE(text.find("/rel.cfg\". Permission denied"), std::string::npos) << text;
  }
}

TEST(Error, AssertionAndThreadFormats) {
  try {
    RaiseAssertion("No timer event", "ThreadedTimer", 292);
  } catch (const AssertionError& e) {
    EXPECT_STREQ(e.what(), "No timer event (ThreadedTimer, line 292)");
  }
  try {
    RaiseThreadError(22);
  } catch (const ThreadError& e) {
    EXPECT_STREQ(e.what(), "Thread Error: Invalid argument (22)");
  }
}

class LocalKindError : public Error {
  using Error::Error;
};

TEST(Error, KindNameIsTheClassWithoutItsNamespaces) {
  // Its full name is tarnby::(anonymous namespace)::LocalKindError.
  EXPECT_EQ(ErrorKindName(LocalKindError("x")), "LocalKindError");
  // A standard exception outside the Error tree also shows its bare class name, with std::
  // dropped.
  EXPECT_EQ(ErrorKindName(std::runtime_error("x")), "runtime_error");
}

// The last words of the programs name these kinds as they always did.
TEST(Error, RenamedKindsKeepTheirShownNames) {
  EXPECT_EQ(ErrorKindName(FileOpenError("x")), "EFOpenError");
  // A ThreadError seen through a const Error& still gets its own name, so the kind comes from the
  // object's dynamic type, not from the reference's static type.
  const Error& by_base = ThreadError("x");
  EXPECT_EQ(ErrorKindName(by_base), "EThread");
  EXPECT_EQ(ErrorKindName(Error("x")), "Exception");
  EXPECT_EQ(ErrorKindName(OsError(2, "x")), "EOSError");
  EXPECT_EQ(ErrorKindName(FileCreateError("x")), "EFCreateError");
  EXPECT_EQ(ErrorKindName(ConvertError("x")), "EConvertError");
  EXPECT_EQ(ErrorKindName(AssertionError("x")), "EAssertionFailed");
}

}  // namespace
}  // namespace tarnby
