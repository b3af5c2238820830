// Fetching a URL over HTTP(S) with libcurl, in place of WinINet's URL
// functions and URLDownloadToFileA. The usual proxy environment variables
// (http_proxy, HTTPS_PROXY, no_proxy, ...) are the system proxy settings.
// There is no URL cache. Only http and https URLs are fetched, also after a
// redirect. A connect waits at most 60 s, and a transfer that moves no byte
// for 60 s fails, so a silent server can't block a caller for ever.
#pragma once

#include <string>

namespace platform {

// GET `url` with the agent "UrlGet". A redirect is followed (at most 10 in a
// row) when `followRedirects` is true, otherwise the redirect response itself
// is the result. True when a complete response arrived, whatever its status
// (a 404 page is a result like a 200 page): *body holds the body as received
// and *status (may be null) the HTTP status. False when the URL is not http or
// https, the connection failed or the response ended early: *body is then
// empty and *status 0.
bool HttpGet(const std::string& url, std::string* body, long* status, bool followRedirects);

// Downloads `url` into the file `localPath` (a system path, UTF-8 on this
// system; ANSI text must be converted first), overwriting an existing file.
// Redirects are followed. True only when a complete response with a 2xx
// status was stored. The bytes are written to a temporary file in the same
// folder and renamed over `localPath` at the end, so after a failure (an error
// status such as 404, a broken transfer, an unwritable folder) `localPath` is
// as it was before and no other file is left behind. *status (may be null)
// receives the HTTP status, 0 when none arrived.
bool DownloadToFile(const std::string& url, const std::string& localPath, long* status = nullptr);

}  // namespace platform
