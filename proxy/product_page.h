// The pages of the reserved page host (kPageHost): the installation's block
// and danger pages and what they show, served by the proxy itself from its
// pages folder to any client. Only regular files directly in that folder
// that every account may read are served, and only by name: a path with a
// second "/", a "%", a leading "." or any byte but letters, digits, "-",
// "_" and "." is no page.
//
// An HTML page (".html", ".htm") is a template. The proxy fills it from the
// page's query (ReadPageQuery) and its own lists; every value is
// HTML-escaped:
//   {{URL}}        the refused URL, decoded from the query
//   {{LIST}}       which list refused it, in words with its files
//                  ("the list of blocked sites (black.txt)"); block page only
//   {{VISIT_URL}}  the danger page's "visit anyway" link,
//                  http://ombrel-ctl-tmp_white.invalid/?<URL>; set only when
//                  the URL is http(s) and the proxy's tmp_white would take it
//                  from a page now (allow_visit_danger=on, a danger host that
//                  no black list names: DangerLinkHost)
//   {{BACK_URL}}   the page the browser came from (its Referer) when that is
//                  an http(s) URL of another host
// {{#NAME}}...{{/NAME}} keeps what it encloses only when NAME is not empty,
// {{^NAME}}...{{/NAME}} only when it is; sections nest. Anything else in
// double braces is dropped.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "config/filter_lists.h"
#include "http_server/http_message.h"

// What a page's query carries: "list=<word>" (BlockLocation) and the
// encoded URL, the one part without "=" (an encoded URL holds none). The
// danger page's "allow_visit_danger=<word>" is passed over: whether the link
// is offered is the proxy's setting in force, not what an address claims.
struct CPageQuery {
  std::string m_strList;  // as given; empty when none
  std::string m_strUrl;   // decoded; empty when none
};

// Reads `query` (the text after the first "?", without it): parts split at
// "&"; of "list" given twice, and of the URL, the first counts; other named
// parts are passed over. Never fails: what it can't read stays empty.
CPageQuery ReadPageQuery(std::string_view query);

// "%XX" (hex digits, either case) becomes its byte and "+" a blank; a "%"
// without two hex digits after it stays as it is.
std::string DecodeQueryText(std::string_view text);

// `text` with "&", "<", ">", '"' and "'" written as character references,
// safe in element content and in quoted attribute values alike.
std::string HtmlEscape(std::string_view text);

// Fills `page` (the template grammar above) with `values` (name -> raw
// text), escaping each value. Text is read once, so nothing a value holds is
// ever read as a placeholder. Never fails; an unclosed section runs to the
// end.
std::string FillPageTemplate(std::string_view page,
                             const std::map<std::string, std::string>& values);

// What the page host needs from the running proxy.
struct CProductPageContext {
  std::string m_strPagesDir;  // ends in "/"; empty: no page is served
  // The filter data in force, for the "visit anyway" link; null offers none.
  std::shared_ptr<const CFilterLists> m_pLists;
  // The file names of the black host and black URL lists ("black.txt",
  // "black.txt, more.txt"), for {{LIST}}; empty names none.
  std::string m_strBlackHostFiles;
  std::string m_strBlackUrlFiles;
};

// The whole answer (status line to body, "Connection: close") to `request`
// for the page host; request.m_strPath is the target's path, m_strUri holds
// the query. GET and HEAD (head only, with the length GET would have) get the
// page with its Content-Type, "Cache-Control: no-store" and a policy that
// lets it load nothing but its own styles and images; any other method gets
// 405 and a path that names no page (see above) or an unknown kind of file
// 404, both not to be kept either.
std::string ProductPageReply(const CHttpRequest& request, const CProductPageContext& context);
