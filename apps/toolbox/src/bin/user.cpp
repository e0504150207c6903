// The user build of the program. Start-up, the control channel and the
// gateway session are not built yet; until then the program only knows its
// version.
#include <cstdio>
#include <cstring>

#include "protocol/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-V") == 0 || std::strcmp(argv[i], "--version") == 0) {
      std::printf("zorv-toolbox %.*s\n", static_cast<int>(zorv::TOOLBOX_VERSION.size()),
                  zorv::TOOLBOX_VERSION.data());
      return 0;
    }
  }
  std::fprintf(stderr, "zorv-toolbox %.*s: the gateway session is not available in this build yet\n",
               static_cast<int>(zorv::TOOLBOX_VERSION.size()), zorv::TOOLBOX_VERSION.data());
  return 0;
}
