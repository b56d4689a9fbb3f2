// HTTPS on POSIX, through libcurl: the system's CA bundle and proxy settings,
// at most 10 redirects and https only.

#include "platform/platform.hpp"

#include <curl/curl.h>

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

namespace {

constexpr long kMaxRedirects = 10;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What one exchange has seen so far, shared with libcurl's callbacks.
struct Exchange {
  CURL* curl = nullptr;
  HttpSink* sink = nullptr;
  int status = 0;            // of the response whose headers are arriving
  bool hasLocation = false;  // that response names a redirect target
  bool responded = false;    // the sink has had onResponse
  bool stopped = false;      // the sink declined the body
  std::string contentRange;  // of the response whose headers are arriving
  HttpValidators validators;  // of the response whose headers are arriving
  Error sinkError;
};

int parseStatusLine(std::string_view line) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
  int status = 0;
  for (std::size_t i = blank + 1; i < blank + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    if (a != prefix[i]) return false;
  }
  return true;
}

// Whether the line is the header `name` (lower case, with its colon); its
// value then goes to `out`, without the blanks and the line end around it.
bool readHeader(std::string_view line, std::string_view name, std::string& out) {
  if (!startsWithNoCase(line, name)) return false;
  std::string_view value = line.substr(name.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  out = value;
  return true;
}

// Hands the final response to the sink; false when the sink wants no body.
bool respond(Exchange& exchange) {
  exchange.responded = true;
  long status = exchange.status;
  if (status == 0) curl_easy_getinfo(exchange.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(exchange.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK || length < 0) {
    length = -1;
  }
  if (!exchange.contentRange.empty()) exchange.sink->onContentRange(exchange.contentRange);
  if (!exchange.validators.empty()) exchange.sink->onValidators(exchange.validators);
  if (!exchange.sink->onResponse(static_cast<int>(status), static_cast<std::int64_t>(length))) {
    exchange.stopped = true;
    return false;
  }
  return true;
}

// libcurl passes every header line of every response it reads: interim 1xx
// answers and the redirects it follows itself come before the final one.
std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  if (exchange.responded) return n;  // trailers after a chunked body
  const std::string_view line(data, n);
  if (startsWithNoCase(line, "http/")) {
    exchange.status = parseStatusLine(line);
    exchange.hasLocation = false;
    exchange.contentRange.clear();
    exchange.validators = {};
    return n;
  }
  if (readHeader(line, "content-range:", exchange.contentRange) ||
      readHeader(line, "etag:", exchange.validators.etag) ||
      readHeader(line, "last-modified:", exchange.validators.lastModified)) {
    return n;
  }
  if (startsWithNoCase(line, "location:")) {
    exchange.hasLocation = true;
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;

  const int status = exchange.status;
  if (status >= 100 && status < 200) return n;
  // libcurl follows every 3xx that names a target (304 included); should it
  // keep one after all, the body callback or the end of the transfer still
  // hands it to the sink.
  if (status >= 300 && status < 400 && exchange.hasLocation) return n;
  return respond(exchange) ? n : 0;
}

std::size_t onBodyBlock(char* data, std::size_t size, std::size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // Only reached when a response that looked like a followed redirect was
  // the final one after all.
  if (!exchange.responded && !respond(exchange)) return 0;
  if (Error error = exchange.sink->onBody(std::string_view(data, n))) {
    exchange.sinkError = std::move(error);
    return 0;
  }
  return n;
}

Error exchangeError(CURL* curl, const std::string& url, CURLcode code, const char* detail) {
  const std::string prefix = "Get \"" + url + "\": ";
  // The two ends of a redirect chain say what happened in the same words on
  // every platform: which target was refused, or that the chain was too long.
  long redirects = 0;
  curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects);
  if (code == CURLE_UNSUPPORTED_PROTOCOL && redirects > 0) {
    const char* target = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &target);
    if (target != nullptr) {
      return Error(prefix + "refusing the redirect to \"" + target + "\": the URL is not https");
    }
  }
  if (code == CURLE_TOO_MANY_REDIRECTS) {
    return Error(prefix + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
  }
  std::string text = prefix + curl_easy_strerror(code);
  std::string_view more(detail);
  while (!more.empty() && (more.back() == '\n' || more.back() == '\r')) more.remove_suffix(1);
  if (!more.empty() && more != curl_easy_strerror(code)) {
    text += ": ";
    text += more;
  }
  return Error(std::move(text));
}

// Checks the URL before anything is sent, and gives it back in the form the
// request will use: blanks and bytes beyond ASCII percent-encoded.
Error parseUrl(const std::string& url, std::string& out) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Error("parse \"" + url + "\": out of memory");
  CURLUcode code = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  char* text = nullptr;
  if (code == CURLUE_OK) code = curl_url_get(parsed, CURLUPART_URL, &text, 0);
  if (code == CURLUE_OK) out = text;
  curl_free(text);
  curl_url_cleanup(parsed);
  if (code != CURLUE_OK) return Error("parse \"" + url + "\": " + curl_url_strerror(code));
  return {};
}

}  // namespace

HttpResult httpGet(const HttpRequest& request, HttpSink& sink) {
  std::string url;
  if (Error error = parseUrl(request.url, url)) return {HttpStage::BadRequest, std::move(error)};

  initCurlOnce();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {HttpStage::BadRequest, Error("Get \"" + request.url + "\": out of memory")};

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (grown == nullptr) {
      curl_slist_free_all(headers);
      curl_easy_cleanup(curl);
      return {HttpStage::BadRequest, Error("Get \"" + request.url + "\": out of memory")};
    }
    headers = grown;
  }

  Exchange exchange;
  exchange.curl = curl;
  exchange.sink = &sink;
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  if (request.connectTimeout.count() > 0) {
    // libcurl's connect limit covers the TLS handshake as well.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connectTimeout.count()));
  }
  if (request.stallTimeout.count() > 0) {
    // Less than a byte a second for the whole span: nothing is arriving. The
    // span counts in whole seconds, at least one.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(request.stallTimeout).count();
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(seconds));
  }
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Archives and manifests come only over TLS, redirects included: a
  // redirect to plain http is refused rather than followed.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT is no response of the server's.
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyBlock);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);

  const CURLcode code = curl_easy_perform(curl);
  HttpResult result;
  if (code == CURLE_OK) {
    // A response with neither body nor a recognised header end still counts.
    if (!exchange.responded) respond(exchange);
  } else if (exchange.stopped) {
    // The sink asked to stop at the headers: that is how it ends, not a fault.
  } else if (exchange.sinkError) {
    result = {HttpStage::Body, std::move(exchange.sinkError)};
  } else {
    result = {exchange.responded ? HttpStage::Body : HttpStage::BeforeResponse,
              exchangeError(curl, request.url, code, detail)};
  }
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return result;
}

}  // namespace platform
