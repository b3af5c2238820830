// A browser's byte stream in a tunnel, cut where the input says, through the
// splitter, the reading of every head and the rewrite each head gets before
// it goes to an origin: nothing may crash, and a rewritten head must read
// again as the same request for the same server (the origin serves what
// was decided), in origin form, still ending with its blank line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http_server/http_message.h"
#include "proxy/authority.h"
#include "proxy/request_serialize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the cut lengths; the rest is the stream.
  unsigned seed = data[0];
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  CHttpSplitter splitter;
  std::vector<CHttpPiece> pieces;
  std::string previous = "previous.example:80";
  size_t pos = 0;
  while (pos < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t len = 1 + (seed >> 16) % 96;
    splitter.Split(stream.substr(pos, len), pieces);
    pos += len;
    for (CHttpPiece& piece : pieces) {
      if (piece.m_nType != HTTP_PIECE_HEAD) continue;
      CRequestReading reading;
      if (ReadRequestHead(piece.m_strData, &reading) != 0 ||
          piece.m_strData.compare(0, 8, "CONNECT ") == 0) {
        continue;
      }
      if (reading.m_strAuthority.empty()) reading.m_strAuthority = previous;
      const std::string head = HeadForOrigin(piece.m_strData, reading, reading.m_strAuthority);
      if (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) std::abort();
      CRequestReading again;
      if (ReadRequestHead(head, &again) != 0) std::abort();
      if (again.m_bAbsoluteForm || again.m_strTarget != reading.m_strTarget ||
          again.m_nContentLength != reading.m_nContentLength) {
        std::abort();
      }
      const uint16_t defaultPort = reading.m_bHttps ? 443 : 80;
      std::string decidedKey, forwardedKey;
      uint16_t decidedPort = 0, forwardedPort = 0;
      SplitHostValue(reading.m_strAuthority, &decidedKey, &decidedPort, defaultPort);
      SplitHostValue(again.m_strAuthority, &forwardedKey, &forwardedPort, defaultPort);
      if (decidedKey != forwardedKey || decidedPort != forwardedPort) std::abort();
      previous = reading.m_strAuthority;
    }
  }
  return 0;
}
