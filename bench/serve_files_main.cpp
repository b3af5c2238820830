// The HTTP server with its default handler, serving the files of this
// program's folder on 127.0.0.1. Prints the port, then serves until stdin
// closes or the process is ended. Used by the load scripts.
#include <cstdio>
#include <iostream>
#include <string>

#include "http_server/http_serv.h"

int main() {
  CHttpServ server;
  if (!server.Start(0, "127.0.0.1")) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(server.m_nPort));
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
