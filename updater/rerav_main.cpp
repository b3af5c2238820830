/*
 * Hands the command line to CReravApp and exits with its result.
 */
#include "updater/rerav_app.h"

int main(int argc, char** argv) {
  CReravApp app;
  return app.Run(argc, argv);
}
