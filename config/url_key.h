// The one form in which request URLs are compared with the URL lists, so
// that every spelling of a path that an origin serves as the same resource
// ("/%66orbidden", "//forbidden", "/a/../forbidden", "/FORBIDDEN") meets the
// entry written "/forbidden". List entries are put in the same form when a
// list is loaded.
//
// The form: ASCII lower-case; a "%XX" escape of a visible ASCII character
// is that character, as origins decode it before they look a path up, except
// "%25", "%3F" and "%23", which stay escapes ("%3f", hex in lower case) since
// the character would end the path or start a fragment; a space, a control
// byte or a byte above 0x7E becomes its escape, and a "%" not followed by
// two hex digits becomes "%25". In the path (before the first "?") empty
// segments go and dot segments are applied, after the decoding, so
// "/a%2F..%2Fforbidden" is "/forbidden", as nginx serves it. Nothing from the
// first "#" on is kept: no browser sends it, and origins ignore it. A query
// is decoded the same way but keeps its "/" and "." as they are; "&" and
// "%26" become one there, as do "+" and "%2B": a key may stand for more than
// one resource, which lists that only ever refuse can afford, where two keys
// for one resource would let it through.
//
// A key says nothing of the scheme: a request over https to port 443 has the
// key of the same request over http to port 80.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "config/host_key.h"

// A request target's path and query (origin-form; the caller removes the
// scheme and authority of an absolute-form one) in the form above. An empty
// path becomes "/". Every result is a fixed point: the form of a form is
// itself.
std::string CanonicalUrlPath(std::string_view pathAndQuery);

// The key the URL lists are matched against: "http://" + `hostKey` (in
// brackets when it is an IPv6 address) + ":" + port when `port` is not
// `defaultPort` + CanonicalUrlPath(`pathAndQuery`), a target that does not
// start with "/" ("*") read as if it did. `hostKey` is already canonical
// (CanonicalHostKey). Origin-form and absolute-form requests for one
// resource have one key.
std::string RequestUrlKey(const std::string& hostKey, uint16_t port, uint16_t defaultPort,
                          std::string_view pathAndQuery);

// A URL list entry (any piece of a URL, matched as a substring of request
// keys, or a whole URL for the exact lists) in the form of the keys it is
// to be found in. An entry beginning "http://" or "https://" (any case) has
// its scheme written "http" as in every key, its user name dropped, its host
// canonical (CanonicalHostKey, bytes above 0x7F read as `encoding` says;
// brackets that hold no IPv6 address are kept as written: no request names
// such a host), the scheme's default port (80, 443 for https) dropped, and
// what follows the authority in the form of a path, when anything does (so
// "http://black.example" still matches "http://black.example:8080/"). Any
// other entry is a piece of a path or a query and is put in that form as it
// stands, without a "/" added: "example.com//a/./b" is "example.com/a/b",
// "%66orbidden" is "forbidden". Bytes above 0x7F outside the host are read
// as `encoding` says and escaped as the UTF-8 that browsers send. An empty
// result would match everything: the loader drops it.
std::string CanonicalUrlEntry(const std::string& entry, EHostText encoding);
