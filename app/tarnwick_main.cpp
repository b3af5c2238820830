#include "app/tarnwick_cli.h"

int main(int argc, char** argv) {
  return TarnwickMain(argc, argv);
}
