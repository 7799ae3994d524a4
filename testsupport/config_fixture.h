// Test fixture: points the configuration unit at a file in a fresh temporary
// directory, as "-c" on the command line would. Header only, for tests that link
// the configuration library; test thread only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "config/locations.h"
#include "testsupport/temp_dir.h"

namespace tarnby::testing {

inline void StartWithArgs(std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ConfigStartup(static_cast<int>(args.size()), argv.data());
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override { StartWithArgs({"-c", path_}); }
  void TearDown() override { StartWithArgs({}); }

  void Write(const std::string& text) { WriteFile(path_, text); }
  std::string Read() const { return ReadFile(path_); }

  TempDir dir_;
  std::string path_ = dir_.File("tarnby.cfg");
};

inline struct stat StatOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

}  // namespace tarnby::testing
