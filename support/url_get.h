// One HTTP GET of a whole URL into memory.
#pragma once

#include <cstdint>
#include <string>

// Request flags of the Windows internet functions that callers pass on. Only
// INTERNET_FLAG_NO_AUTO_REDIRECT changes anything here; the cache flags have
// nothing to act on, as there is no URL cache.
inline constexpr uint32_t INTERNET_FLAG_RELOAD = 0x80000000u;
inline constexpr uint32_t INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000u;
inline constexpr uint32_t INTERNET_FLAG_NO_AUTO_REDIRECT = 0x00200000u;
inline constexpr uint32_t INTERNET_FLAG_TRANSFER_ASCII = 0x00000001u;

// Fetches `url` (http or https) with the agent "UrlGet" through the system's
// proxy settings, following redirects unless `flags` holds
// INTERNET_FLAG_NO_AUTO_REDIRECT. True when the whole response arrived: *body
// holds its body and *statusOut (may be null) its HTTP status, which is only
// reported, never judged: a 404 body is returned like a 200 body. False when
// the URL can't be fetched or the response breaks off: *body is then empty
// and *statusOut 0.
bool UrlGet(const std::string& url, std::string* body, uint32_t flags, long* statusOut = nullptr);
