// tarnbyctl: command-line client of the remote administration service.
#include <iostream>
#include <string>
#include <vector>

#include "tools/ctl_cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarnby::RunTarnbyctl(args, std::cout, std::cerr);
}
