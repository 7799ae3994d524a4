/*
 * Runs promtool check metrics on the file, fed through stdin, and captures its combined output. An
 * empty or NOTFOUND path returns -1 without running anything.
 */
#include "testsupport/promtool.h"

#include <stdio.h>
#include <sys/wait.h>

namespace tarnby::testing {

std::pair<int, std::string> CheckMetricsWithPromtool(const std::string& promtool,
                                                     const std::string& file) {
  if (promtool.empty() || promtool.find("NOTFOUND") != std::string::npos)
    return {-1, "promtool was not found when the build was configured (scripts/setup.sh)"};
  FILE* pipe = popen((promtool + " check metrics < '" + file + "' 2>&1").c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[512];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = pclose(pipe);
  // A promtool ended by a signal gives -1.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace tarnby::testing
