// Bases of test suites against the fake client library (fake_fbclient.cc): the suite
// loads the fake once, in its SetUpTestSuite, and every test starts with it reset.
// Header only: the tests that use it link the client library code themselves.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include "backup/client_library.h"
#include "testsupport/fake_fbclient.h"

namespace tarnby::testing {

// The test opens the fake as a ClientLibrary (library_) and hands it to the code
// under test.
class FakeClientLibraryTest : public ::testing::Test {
 protected:
  // For the suite's SetUpTestSuite.
  static void OpenFake(const char* path) {
    library_ = ClientLibrary::Open({path}).release();
    fake_ = new FakeClient(path);
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
    delete library_;
    library_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(library_, nullptr);
    fake_->Reset();
  }

  static inline const ClientLibrary* library_ = nullptr;
  static inline FakeClient* fake_ = nullptr;
};

// The code under test loads the process's client library itself; TARNBY_FBCLIENT
// points it at the fake.
class ProcessFakeClientTest : public ::testing::Test {
 protected:
  // For the suite's SetUpTestSuite.
  static void UseFake(const char* path) {
    setenv("TARNBY_FBCLIENT", path, 1);
    fake_ = new FakeClient(path);
  }
  static void TearDownTestSuite() {
    delete fake_;
    fake_ = nullptr;
  }
  void SetUp() override { fake_->Reset(); }

  static inline FakeClient* fake_ = nullptr;
};

}  // namespace tarnby::testing
