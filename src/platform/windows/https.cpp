// HTTPS on the Windows platform side, through WinHTTP: one GET with its
// redirects, limits and deadline, its body handed to the sink as it arrives.

#include "platform/windows/internal.hpp"
// After windows.h, which it needs.
#include <winhttp.h>

#include <charconv>
#include <condition_variable>
#include <cwctype>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace platform {

using namespace windows;

namespace {

constexpr int kMaxRedirects = 10;

// WinHTTP's functions, looked up once in the winhttp.dll of the system folder
// (never one beside the program). `code` is 0 when every one was found.
struct WinHttpFunctions {
  SystemLibrary library{L"winhttp.dll"};
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, CloseHandle);
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, Connect);
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, CrackUrl);
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, Open);
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, OpenRequest);
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, QueryDataAvailable);
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, QueryHeaders);
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, ReadData);
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, ReceiveResponse);
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, SendRequest);
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, SetOption);
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, SetStatusCallback);
  LAUNCHER_SYSTEM_FUNCTION(WinHttp, SetTimeouts);
  HMODULE module = library.module();
  DWORD code = library.code();
};

const WinHttpFunctions& winhttp() {
  static const WinHttpFunctions functions;
  return functions;
}

HMODULE winhttpModule() { return winhttp().module; }

// Why WinHTTP refused a certificate, as its secure-failure callback reports it.
std::string certificateProblems(DWORD flags) {
  static const struct {
    DWORD flag;
    const char* text;
  } kProblems[] = {
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "the certificate is not signed by a trusted authority"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "the certificate does not name this server"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "the certificate has expired or is not yet valid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "the certificate has been revoked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "the certificate's revocation could not be checked"},
      {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "the certificate is not meant for server authentication"},
      {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "the certificate is invalid"},
      {WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the secure channel failed"},
  };
  std::string text;
  for (const auto& problem : kProblems) {
    if ((flags & problem.flag) == 0) continue;
    text += text.empty() ? "" : ", ";
    text += problem.text;
  }
  return text;
}

// Names for the WinHTTP codes a download meets, for systems whose winhttp.dll
// carries no message table.
const char* winhttpCodeText(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return "The operation timed out";
    case ERROR_WINHTTP_INVALID_URL: return "The URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "The URL does not use a recognized protocol";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return "The server name or address could not be resolved";
    case ERROR_WINHTTP_OPERATION_CANCELLED: return "The operation was canceled";
    case ERROR_WINHTTP_CANNOT_CONNECT: return "A connection with the server could not be established";
    case ERROR_WINHTTP_CONNECTION_ERROR: return "The connection with the server was reset or terminated";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return "The server response could not be parsed";
    case ERROR_WINHTTP_REDIRECT_FAILED: return "The redirection failed";
    case ERROR_WINHTTP_SECURE_FAILURE: return "A security error occurred";
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: return "An error occurred in the secure channel support";
    case ERROR_WINHTTP_SECURE_INVALID_CA: return "The certificate is not signed by a trusted authority";
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: return "The certificate does not name this server";
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: return "The certificate has expired or is not yet valid";
    case ERROR_WINHTTP_SECURE_INVALID_CERT: return "The certificate is invalid";
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: return "The certificate has been revoked";
    default: return nullptr;
  }
}

// WSAETIMEDOUT: some WinHTTP implementations (Wine's) pass a receive limit
// that ran out on as their socket's code.
constexpr DWORD kSocketTimedOut = 10060;

std::string winhttpMessage(DWORD code) {
  if (code == kSocketTimedOut) code = ERROR_WINHTTP_TIMEOUT;
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    const std::string fromTable = systemMessage(code, winhttpModule());
    if (fromTable.rfind("system error ", 0) != 0) return fromTable;
    if (const char* text = winhttpCodeText(code)) return text;
    return fromTable;
  }
  return systemMessage(code);
}

// The handles of one request. WinHTTP closes children with their parent, but
// each is closed here explicitly, innermost first.
struct Handle {
  HINTERNET value = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET handle) : value(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HINTERNET handle = nullptr) {
    if (value != nullptr) winhttp().CloseHandle(value);
    value = handle;
  }
  HINTERNET release() { return std::exchange(value, nullptr); }
};

// One deadline over the whole exchange. WinHTTP only limits each phase on its
// own, so every phase gets the time that is left; a watchdog closes the
// request when the deadline passes inside a call whose own limit the system
// does not honour (name resolution, for one).
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit)
      : limited_(limit.count() > 0), end_(std::chrono::steady_clock::now() + limit) {}

  ~Deadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
  }

  // Milliseconds left, at least 1 so that no phase gets "infinite" by accident.
  int remainingMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 1, std::numeric_limits<int>::max()));
  }

  bool expired() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return expired_ || (limited_ && std::chrono::steady_clock::now() >= end_);
  }

  // Gives every phase of the request the time that is left; with no limit the
  // exchange may wait for the server as long as the connection stays open.
  void applyTo(HINTERNET request) const {
    if (limited_) {
      const int left = remainingMs();
      winhttp().SetTimeouts(request, left, left, left, left);
      DWORD wait = static_cast<DWORD>(left);
      winhttp().SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait);
    } else {
      DWORD infinite = 0;
      winhttp().SetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &infinite, sizeof infinite);
      winhttp().SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &infinite, sizeof infinite);
    }
  }

  // Before each wait for the server: only the time that is left.
  void applyReceiveTo(HINTERNET request) const {
    if (!limited_) return;
    DWORD left = static_cast<DWORD>(remainingMs());
    winhttp().SetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &left, sizeof left);
    winhttp().SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &left, sizeof left);
  }

  // Watches `request` until the deadline or until close() lets it go.
  void watch(const Handle& request) {
    if (!limited_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    watched_ = request.value;
    watchedClosed_ = false;
    if (!watchdog_.joinable()) watchdog_ = std::thread([this] { run(); });
  }

  // Closes the request unless the watchdog already has; either way the handle
  // is gone afterwards.
  void close(Handle& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (watched_ != nullptr && watched_ == request.value) {
      if (watchedClosed_) request.release();
      watched_ = nullptr;
    }
    request.reset();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, end_, [this] { return done_; });
    if (done_) return;
    expired_ = true;
    // Closing the request makes a call that is blocked in it return.
    if (watched_ != nullptr && !watchedClosed_) {
      winhttp().CloseHandle(watched_);
      watchedClosed_ = true;
    }
  }

  const bool limited_;
  const std::chrono::steady_clock::time_point end_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  bool expired_ = false;
  HINTERNET watched_ = nullptr;
  bool watchedClosed_ = false;
  std::thread watchdog_;
};

struct CrackedUrl {
  bool secure = false;
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring object;  // path and query
};

bool crackUrl(const std::wstring& url, CrackedUrl& out, DWORD& code) {
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!winhttp().CrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
    code = ::GetLastError();
    return false;
  }
  if (parts.nScheme != INTERNET_SCHEME_HTTPS && parts.nScheme != INTERNET_SCHEME_HTTP) {
    code = ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    return false;
  }
  if (parts.dwHostNameLength == 0) {
    code = ERROR_WINHTTP_INVALID_URL;
    return false;
  }
  out.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  out.host.assign(parts.lpszHostName, parts.dwHostNameLength);
  out.port = parts.nPort;
  out.object.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  out.object.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  // A fragment names a place inside the document and never goes to the server.
  if (const std::size_t hash = out.object.find(L'#'); hash != std::wstring::npos) out.object.resize(hash);
  if (out.object.empty() || out.object.front() != L'/') out.object.insert(0, L"/");
  return true;
}

// Resolves a Location value against the URL it answered.
std::wstring resolveLocation(const std::wstring& base, const std::wstring& location) {
  const std::size_t colon = location.find(L':');
  const std::size_t firstSpecial = location.find_first_of(L"/?#");
  if (colon != std::wstring::npos && (firstSpecial == std::wstring::npos || colon < firstSpecial)) {
    return location;  // absolute: has its own scheme
  }
  const std::size_t schemeEnd = base.find(L"://");
  const std::size_t authorityStart = schemeEnd == std::wstring::npos ? 0 : schemeEnd + 3;
  const std::size_t pathStart = std::min(base.find_first_of(L"/?#", authorityStart), base.size());
  if (location.rfind(L"//", 0) == 0) return base.substr(0, authorityStart - 2) + location;
  if (!location.empty() && location.front() == L'/') return base.substr(0, pathStart) + location;
  const std::size_t queryStart = std::min(base.find_first_of(L"?#", pathStart), base.size());
  const std::wstring basePath = base.substr(pathStart, queryStart - pathStart);
  if (location.empty()) return base.substr(0, queryStart);
  if (location.front() == L'?') return base.substr(0, queryStart) + location;
  const std::size_t lastSlash = basePath.rfind(L'/');
  const std::wstring directory = lastSlash == std::wstring::npos ? L"/" : basePath.substr(0, lastSlash + 1);
  return base.substr(0, pathStart) + directory + location;
}

bool queryStatus(HINTERNET request, DWORD& status) {
  DWORD size = sizeof status;
  return winhttp().QueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
}

std::optional<std::wstring> queryText(HINTERNET request, DWORD what) {
  DWORD size = 0;
  winhttp().QueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
  if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (!winhttp().QueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
    return std::nullopt;
  }
  text.resize(size / sizeof(wchar_t));
  return text;
}

// The declared length of the body, -1 when there is none (or it is no number,
// or the body comes in chunks, which takes precedence over a length).
std::int64_t contentLength(HINTERNET request) {
  if (const auto encoding = queryText(request, WINHTTP_QUERY_TRANSFER_ENCODING)) {
    std::wstring lower(*encoding);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return std::towlower(c); });
    if (lower.find(L"chunked") != std::wstring::npos) return -1;
  }
  const auto text = queryText(request, WINHTTP_QUERY_CONTENT_LENGTH);
  if (!text) return -1;
  const std::string digits = toUtf8(*text);
  std::int64_t value = -1;
  const auto [end, problem] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (problem != std::errc() || end != digits.data() + digits.size() || value < 0) return -1;
  return value;
}

bool isRedirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the secure-failure callback learns about a refused certificate.
struct ExchangeContext {
  DWORD certificateFlags = 0;
};

void CALLBACK statusCallback(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || context == 0 || information == nullptr ||
      length < sizeof(DWORD)) {
    return;
  }
  reinterpret_cast<ExchangeContext*>(context)->certificateFlags |= *static_cast<const DWORD*>(information);
}

// Opens WinHTTP with the system's proxy settings: the automatic kind where
// the system has it (Windows 8.1 on), the configured default otherwise.
HINTERNET openWinHttp() {
  const wchar_t* product = L"launcher/1";
  HINTERNET root =
      winhttp().Open(product, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (root == nullptr) {
    root = winhttp().Open(product, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  }
  return root;
}

// Limits for each phase rather than for the whole exchange: connecting with
// the TLS handshake, and every wait for the server's next bytes, headers and
// body alike.
DWORD phaseMs(std::chrono::milliseconds limit) {
  return static_cast<DWORD>(std::clamp<long long>(limit.count(), 1, std::numeric_limits<int>::max()));
}

// Before the request is sent: the handshake happens while sending, and its
// waits for the server count as receives (Wine's as waits for the response).
void applyConnectLimit(HINTERNET request, const HttpRequest& limits) {
  if (limits.connectTimeout.count() <= 0) return;
  DWORD connect = phaseMs(limits.connectTimeout);
  winhttp().SetOption(request, WINHTTP_OPTION_CONNECT_TIMEOUT, &connect, sizeof connect);
  winhttp().SetOption(request, WINHTTP_OPTION_SEND_TIMEOUT, &connect, sizeof connect);
  winhttp().SetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &connect, sizeof connect);
  winhttp().SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &connect, sizeof connect);
}

// Once the request is sent: every wait for the answer and its body.
void applyStallLimit(HINTERNET request, const HttpRequest& limits) {
  if (limits.stallTimeout.count() <= 0) return;
  DWORD stall = phaseMs(limits.stallTimeout);
  winhttp().SetOption(request, WINHTTP_OPTION_RECEIVE_TIMEOUT, &stall, sizeof stall);
  winhttp().SetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &stall, sizeof stall);
}

class Exchange {
 public:
  Exchange(const HttpRequest& request, HttpSink& sink) : request_(request), sink_(sink), deadline_(request.timeout) {}

  HttpResult run() {
    if (winhttp().code != 0) {
      return fail(HttpStage::BeforeResponse, "load winhttp.dll from the system folder: " + systemMessage(winhttp().code));
    }
    const std::optional<std::wstring> url = toWide(request_.url);
    CrackedUrl target;
    DWORD code = ERROR_WINHTTP_INVALID_URL;
    if (!url || !crackUrl(*url, target, code)) return badRequest(winhttpMessage(code));
    if (!target.secure) return badRequest("the URL is not https");
    std::wstring headers;
    for (const auto& [name, value] : request_.headers) {
      const std::optional<std::wstring> line = toWide(name + ": " + value);
      if (!line || line->find_first_of(L"\r\n") != std::wstring::npos) return badRequest("invalid header " + name);
      headers += *line + L"\r\n";
    }

    Handle root(openWinHttp());
    if (root.value == nullptr) return fail(HttpStage::BeforeResponse, winhttpMessage(::GetLastError()));
    winhttp().SetStatusCallback(root.value, statusCallback, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);

    std::wstring currentUrl = *url;
    for (int redirects = 0;; ++redirects) {
      Handle connection(winhttp().Connect(root.value, target.host.c_str(), target.port, 0));
      if (connection.value == nullptr) return fail(HttpStage::BeforeResponse, winhttpMessage(::GetLastError()));
      Handle request(winhttp().OpenRequest(connection.value, L"GET", target.object.c_str(), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
      if (request.value == nullptr) return fail(HttpStage::BeforeResponse, winhttpMessage(::GetLastError()));
      // Redirects are followed here rather than by WinHTTP, so that every hop
      // runs on the one deadline and none of them may leave https.
      DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      winhttp().SetOption(request.value, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
      DWORD noRedirects = WINHTTP_DISABLE_REDIRECTS;
      winhttp().SetOption(request.value, WINHTTP_OPTION_DISABLE_FEATURE, &noRedirects, sizeof noRedirects);
      deadline_.applyTo(request.value);
      applyConnectLimit(request.value, request_);
      deadline_.watch(request);

      ExchangeContext context;
      const BOOL sent = winhttp().SendRequest(
          request.value, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
          headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0,
          reinterpret_cast<DWORD_PTR>(&context));
      DWORD status = 0;
      if (sent) {
        deadline_.applyReceiveTo(request.value);
        applyStallLimit(request.value, request_);
      }
      if (!sent || !winhttp().ReceiveResponse(request.value, nullptr) || !queryStatus(request.value, status)) {
        return failCall(::GetLastError(), context, request);
      }

      if (isRedirect(status)) {
        if (const auto location = queryText(request.value, WINHTTP_QUERY_LOCATION)) {
          deadline_.close(request);
          if (redirects + 1 > kMaxRedirects) {
            return fail(HttpStage::BeforeResponse, "stopped after " + std::to_string(kMaxRedirects) + " redirects");
          }
          currentUrl = resolveLocation(currentUrl, *location);
          if (!crackUrl(currentUrl, target, code)) {
            return fail(HttpStage::BeforeResponse,
                        "redirect to \"" + toUtf8(currentUrl) + "\": " + winhttpMessage(code));
          }
          if (!target.secure) {
            return fail(HttpStage::BeforeResponse, "refusing the redirect to \"" + toUtf8(currentUrl) +
                                                       "\": the URL is not https");
          }
          continue;
        }
      }

      if (deadline_.expired()) {
        deadline_.close(request);
        return fail(HttpStage::BeforeResponse, winhttpMessage(ERROR_WINHTTP_TIMEOUT));
      }
      const std::int64_t length = contentLength(request.value);
      if (const auto range = queryText(request.value, WINHTTP_QUERY_CONTENT_RANGE)) {
        sink_.onContentRange(toUtf8(*range));
      }
      HttpValidators validators;
      if (const auto etag = queryText(request.value, WINHTTP_QUERY_ETAG)) validators.etag = toUtf8(*etag);
      if (const auto modified = queryText(request.value, WINHTTP_QUERY_LAST_MODIFIED)) {
        validators.lastModified = toUtf8(*modified);
      }
      if (!validators.empty()) sink_.onValidators(validators);
      if (!sink_.onResponse(static_cast<int>(status), length)) {
        deadline_.close(request);
        return {};
      }
      HttpResult result = readBody(request, length);
      deadline_.close(request);
      return result;
    }
  }

 private:
  HttpResult readBody(Handle& request, std::int64_t length) {
    std::vector<char> buffer(64 * 1024);
    std::int64_t received = 0;
    for (;;) {
      if (deadline_.expired()) return fail(HttpStage::Body, winhttpMessage(ERROR_WINHTTP_TIMEOUT));
      deadline_.applyReceiveTo(request.value);
      // Waiting for what is available and reading only that keeps every wait
      // under the receive limit; a read of a whole buffer may wait for many
      // small packets in a row, each within the limit, and so outlast it.
      DWORD available = 0;
      DWORD got = 0;
      if (!winhttp().QueryDataAvailable(request.value, &available) ||
          (available > 0 &&
           !winhttp().ReadData(request.value, buffer.data(),
                              std::min(available, static_cast<DWORD>(buffer.size())), &got))) {
        const DWORD code = ::GetLastError();
        return fail(HttpStage::Body, winhttpMessage(deadline_.expired() ? ERROR_WINHTTP_TIMEOUT : code));
      }
      if (got == 0) break;
      received += got;
      if (Error error = sink_.onBody(std::string_view(buffer.data(), got))) return {HttpStage::Body, error};
    }
    if (length >= 0 && received < length) {
      return fail(HttpStage::Body, "the connection closed after " + std::to_string(received) + " of " +
                                       std::to_string(length) + " body bytes");
    }
    return {};
  }

  HttpResult failCall(DWORD code, const ExchangeContext& context, Handle& request) {
    // A call cut short by the watchdog reports a cancel; what happened is that
    // the time ran out.
    if (deadline_.expired()) code = ERROR_WINHTTP_TIMEOUT;
    deadline_.close(request);
    std::string message = winhttpMessage(code);
    if (const std::string problems = certificateProblems(context.certificateFlags); !problems.empty()) {
      message += " (" + problems + ")";
    }
    return fail(HttpStage::BeforeResponse, message);
  }

  HttpResult badRequest(const std::string& message) const {
    return {HttpStage::BadRequest, Error("parse \"" + request_.url + "\": " + message)};
  }

  HttpResult fail(HttpStage stage, const std::string& message) const {
    return {stage, Error("Get \"" + request_.url + "\": " + message)};
  }

  const HttpRequest& request_;
  HttpSink& sink_;
  Deadline deadline_;
};

}  // namespace

HttpResult httpGet(const HttpRequest& request, HttpSink& sink) { return Exchange(request, sink).run(); }

}  // namespace platform
