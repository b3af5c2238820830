#include "platform/http_fetch.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

namespace {

// Bounds that stand in for WinINet's own time-outs: a connect may take a
// minute, and a transfer fails when nothing moved for a minute.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kStallSeconds = 60;
// Enough for the redirect chains that real servers use; more means a loop.
constexpr long kMaxRedirects = 10;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// curl_global_init is not thread-safe and must run before any other libcurl
// call; call_once makes it happen exactly once, whichever thread comes first.
bool GlobalInit() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

CurlHandle NewHandle(const std::string& url, bool followRedirects) {
  if (!GlobalInit()) return nullptr;
  CurlHandle handle(curl_easy_init());
  if (!handle) return nullptr;
  CURL* h = handle.get();
  // Every setopt below takes a value that this libcurl knows, so their
  // results are not checked one by one; a bad URL fails at perform time.
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Name-lookup time-outs would otherwise use SIGALRM, which is not safe in a
  // threaded process.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  return handle;
}

// True when the transfer completed; *status receives the HTTP status or 0.
bool Perform(CURL* h, long* status) {
  const CURLcode rc = curl_easy_perform(h);
  long code = 0;
  if (rc == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
  if (status != nullptr) *status = rc == CURLE_OK ? code : 0;
  return rc == CURLE_OK && code != 0;
}

size_t AppendToString(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

size_t WriteToFd(char* data, size_t size, size_t count, void* user) {
  const int fd = *static_cast<int*>(user);
  size_t left = size * count;
  while (left > 0) {
    const ssize_t n = write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    // A short count tells libcurl to abort the transfer.
    if (n <= 0) return 0;
    data += n;
    left -= static_cast<size_t>(n);
  }
  return size * count;
}

}  // namespace

bool HttpGet(const std::string& url, std::string* body, long* status, bool followRedirects) {
  if (status != nullptr) *status = 0;
  if (body == nullptr) return false;
  body->clear();
  CurlHandle handle = NewHandle(url, followRedirects);
  if (!handle) return false;
  curl_easy_setopt(handle.get(), CURLOPT_USERAGENT, "UrlGet");
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &AppendToString);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, body);
  if (!Perform(handle.get(), status)) {
    body->clear();
    return false;
  }
  return true;
}

bool DownloadToFile(const std::string& url, const std::string& localPath, long* status) {
  if (status != nullptr) *status = 0;
  CurlHandle handle = NewHandle(url, /*followRedirects=*/true);
  if (!handle) return false;
  // The temporary file sits beside the target so that the final rename stays
  // on one file system and replaces the target in one step.
  std::vector<char> tempPath(localPath.begin(), localPath.end());
  for (char c : std::string(".XXXXXX")) tempPath.push_back(c);
  tempPath.push_back('\0');
  int fd = mkostemp(tempPath.data(), O_CLOEXEC);
  if (fd < 0) return false;
  curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, &WriteToFd);
  curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &fd);
  long code = 0;
  bool ok = Perform(handle.get(), &code) && code >= 200 && code < 300;
  if (status != nullptr) *status = code;
  // mkostemp made the file private; a downloaded package is an ordinary file.
  ok = ok && fchmod(fd, 0644) == 0;
  ok = close(fd) == 0 && ok;
  ok = ok && rename(tempPath.data(), localPath.c_str()) == 0;
  if (!ok) unlink(tempPath.data());
  return ok;
}

}  // namespace platform
