// A browser's byte stream in a tunnel, cut where the input says, through the
// splitter and the head rewrite that every head gets before it goes to an
// origin: nothing may crash, and each rewritten head must still end with its
// blank line, or the origin would read the next bytes as more header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http_server/http_message.h"
#include "proxy/relay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the cut lengths; the rest is the stream.
  unsigned seed = data[0];
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  CHttpSplitter splitter;
  std::vector<CHttpPiece> pieces;
  std::string hostText;
  size_t pos = 0;
  while (pos < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t len = 1 + (seed >> 16) % 96;
    splitter.Split(stream.substr(pos, len), pieces);
    pos += len;
    for (CHttpPiece& piece : pieces) {
      if (piece.m_nType != HTTP_PIECE_HEAD) continue;
      RewriteTunnelHead(piece.m_strData, hostText);
      const std::string& head = piece.m_strData;
      if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
      // Whatever the head held, a host text carries a port, or names no server.
      std::string host, port;
      bool hasPort = false;
      if (SplitAuthority(hostText, &host, &port, &hasPort) && !hasPort) std::abort();
      std::string key;
      uint16_t number = 0;
      SplitHostValue(hostText, &key, &number);
    }
  }
  return 0;
}
