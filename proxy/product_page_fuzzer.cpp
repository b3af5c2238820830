// A page host's query and a page template as anyone may write them, through
// the query reader and the template filler: nothing may crash, decoding
// never grows the text, an escaped value holds no byte that could end an
// attribute or open a tag and reads back as the value, and no value filled
// into a template brings such a byte in.
// The input: the query, then (after the first NUL byte, if any) the template.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "proxy/product_page.h"

namespace {

bool HoldsMarkup(const std::string& text) {
  return text.find_first_of("<>\"'") != std::string::npos;
}

std::string Unescape(std::string text) {
  const std::pair<const char*, const char*> references[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [reference, byte] : references) {
      const std::string ref = reference;
      if (text.compare(i, ref.size(), ref) == 0) {
        out += byte;
        i += ref.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string query = input.substr(0, nul);
  const std::string page = nul == std::string::npos ? input : input.substr(nul + 1);

  if (DecodeQueryText(query).size() > query.size()) std::abort();
  const CPageQuery read = ReadPageQuery(query);
  for (const std::string* value : {&read.m_strUrl, &read.m_strList, &query}) {
    const std::string escaped = HtmlEscape(*value);
    if (HoldsMarkup(escaped) || Unescape(escaped) != *value) std::abort();
  }
  const std::map<std::string, std::string> values = {
      {"URL", read.m_strUrl}, {"LIST", read.m_strList}, {"VISIT_URL", query}};
  if (FillPageTemplate("{{URL}}", values) != HtmlEscape(read.m_strUrl)) std::abort();
  const std::string filled = FillPageTemplate(page, values);
  if (page.find("{{") == std::string::npos && filled != page) std::abort();
  if (!HoldsMarkup(page) && HoldsMarkup(filled)) std::abort();
  return 0;
}
