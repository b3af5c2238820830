/*
 * Only INTERNET_FLAG_NO_AUTO_REDIRECT matters: it turns off redirect following in HttpGet.
 */
#include "support/url_get.h"

#include "platform/http_fetch.h"

bool UrlGet(const std::string& url, std::string* body, uint32_t flags, long* statusOut) {
  const bool follow = (flags & INTERNET_FLAG_NO_AUTO_REDIRECT) == 0;
  return platform::HttpGet(url, body, statusOut, follow);
}
