#include "updates/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

namespace zelk::updates {
namespace {

struct Transfer {
  const ChunkSink* sink;
  CURL* curl;
  uint64_t maxBytes;
  uint64_t received = 0;
  bool tooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t length = size * count;
  // Counted here too: a body without a Content-Length (chunked, or ended by closing) passes
  // libcurl's own size check.
  if (length > transfer->maxBytes - transfer->received) {
    transfer->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer->received += length;
  long status = 0;
  curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) return length;  // an error page is not the body asked for
  curl_off_t total = -1;
  std::optional<uint64_t> contentLength;
  if (curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total) == CURLE_OK && total >= 0) {
    contentLength = static_cast<uint64_t>(total);
  }
  try {
    (*transfer->sink)(std::string_view(data, length), contentLength);
  } catch (...) {
    return CURL_WRITEFUNC_ERROR;  // ends the transfer; never let an exception cross libcurl
  }
  return length;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

HttpsClient::HttpsClient(std::optional<std::filesystem::path> caFile, std::string userAgent)
    : caFile_(std::move(caFile)), userAgent_(std::move(userAgent)) {}

HttpsResponse HttpsClient::get(const std::string& url, const Headers& headers, const ChunkSink& sink,
                               uint64_t maxBytes) const {
  HttpsResponse response;
  if (url.rfind("https://", 0) != 0) {
    response.error = "only https addresses are allowed: " + url;
    return response;
  }
  globalInit();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) {
    response.error = "couldn't start an HTTP request";
    return response;
  }
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> list(nullptr, &curl_slist_free_all);
  for (const auto& [name, value] : headers) {
    if (!validHeaderValue(value) || !validHeaderValue(name)) {
      response.error = "invalid header value for " + name;
      return response;
    }
    curl_slist* grown = curl_slist_append(list.get(), (name + ": " + value).c_str());
    if (grown == nullptr) {
      response.error = "couldn't start an HTTP request";
      return response;
    }
    list.release();
    list.reset(grown);
  }
  char detail[CURL_ERROR_SIZE] = {};
  Transfer transfer{&sink, curl.get(), maxBytes};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // The download token is for the update site alone: libcurl drops "Authorization" on a redirect
  // to another host or port for as long as this stays off.
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (caFile_) curl_easy_setopt(c, CURLOPT_CAINFO, caFile_->c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, userAgent_.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // A stalled transfer ends instead of hanging the check for ever.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<uint64_t>(maxBytes, std::numeric_limits<curl_off_t>::max())));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  CURLcode code = curl_easy_perform(c);
  if (code == CURLE_FILESIZE_EXCEEDED || transfer.tooLarge) {
    response.tooLarge = true;
    response.error = "the response is larger than " + std::to_string(maxBytes) + " bytes";
    return response;
  }
  if (code != CURLE_OK) {
    response.error = curl_easy_strerror(code);
    if (detail[0] != '\0') response.error += std::string(": ") + detail;
    return response;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.done = true;
  return response;
}

}  // namespace zelk::updates
