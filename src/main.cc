// Start-up: placeholder until the command group lands.
#include <cstdio>

#include "version.h"

int main() {
  std::printf("kithsail, version %s\n", kithsail::VERSION);
  return 0;
}
