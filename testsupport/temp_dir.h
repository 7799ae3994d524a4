// A directory that lives as long as the test that made it; removed with its contents.
#pragma once

#include <set>
#include <string>

namespace tarnby::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};

// Whole-file helpers for tests.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);
// The names of the entries of dir, "." and ".." left out.
std::set<std::string> FileNamesIn(const std::string& dir);

}  // namespace tarnby::testing
