// CHttpSplitter fed the same stream in cuts chosen by the input: the pieces
// must give back every byte that was emitted, in order, whatever the cuts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http_server/http_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte seeds the cut lengths; the rest is the stream.
  unsigned seed = data[0];
  const std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  CHttpSplitter whole;
  std::vector<CHttpPiece> pieces;
  whole.Split(stream, pieces);
  std::string wholeOut;
  for (const auto& piece : pieces) wholeOut += piece.m_strData;

  CHttpSplitter cut;
  std::string cutOut;
  size_t pos = 0;
  while (pos < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t len = 1 + (seed >> 16) % 64;
    cut.Split(stream.substr(pos, len), pieces);
    for (const auto& piece : pieces) cutOut += piece.m_strData;
    pos += len;
  }
  if (wholeOut + whole.m_strBuffer != stream) std::abort();
  if (cutOut + cut.m_strBuffer != stream) std::abort();
  if (cutOut != wholeOut || cut.m_nBodyLeft != whole.m_nBodyLeft) std::abort();
  return 0;
}
