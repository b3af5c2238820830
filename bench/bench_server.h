// What every bench server does: listen on 127.0.0.1, tell the load script the
// port on standard output, and serve until the script closes standard input.
#pragma once

#include <cstdio>
#include <iostream>
#include <string>

#include "http_server/http_serv.h"
#include "platform/allocator.h"

inline int ServeUntilStdinCloses(CHttpServ& server) {
  platform::TuneAllocatorForServer();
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
