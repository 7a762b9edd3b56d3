#include <unistd.h>

#include "runtime/service/PlimoMain.h"

int main(int argc, char* argv[]) {
  const int status = PlimoMain(argc, argv);
  // Pool jobs may still run after a failed start: end without running static destructors under them.
  _exit(status);
}
