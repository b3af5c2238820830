// The HTTP server with its default handler, serving the files of this
// program's folder on 127.0.0.1. Prints the port, then serves until stdin
// closes or the process is ended. Used by the load scripts.
#include "bench/bench_server.h"

int main() {
  CHttpServ server;
  return ServeUntilStdinCloses(server);
}
