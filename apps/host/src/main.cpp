// ZelvoServis.exe: the machine host service and its elevated helper modes.
#include <iostream>
#include <string>
#include <vector>

#include "entry/modes.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return zelvo::entry::run(args, std::cerr);
}
