#include "tovra/http.hpp"

#include <curl/curl.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

namespace tovra {
namespace {

bool IsTokenByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenByte(c)) return false;
  }
  return true;
}

// No control bytes but horizontal tab: a line break in a value would start a header of its own.
bool IsHeaderValue(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string_view StatusText(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// DNS answers and TLS sessions of the verifying transport, shared by every call; libcurl guards
// them with the lock callbacks. It lives as long as the process: a call on another task may
// still hold it while static objects are destroyed.
class SharedCaches {
 public:
  static CURLSH* Get() {
    static SharedCaches* caches = new SharedCaches();
    return caches->share_;
  }

 private:
  SharedCaches() : share_(curl_share_init()) {
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<SharedCaches*>(self)->mu_[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<SharedCaches*>(self)->mu_[data].unlock(); }

  CURLSH* share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu_;
};

// Request handles, each with a connection cache of its own. libcurl does not support one cache
// used by concurrent threads, so a call takes a handle for itself and gives it back when done:
// a later call to the same server, on this thread or another, reuses its connection; two calls
// never share one. Kept by server, so a server sees as many connections as calls to it overlap.
class Handles {
 public:
  static Handles& Get() {
    static Handles* handles = new Handles();  // lives as long as the process, like the share
    return *handles;
  }

  CURL* Take(const std::string& origin) {
    {
      std::lock_guard lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->origin == origin) {
          CURL* easy = it->easy;
          idle_.erase(std::next(it).base());
          return easy;
        }
      }
    }
    return curl_easy_init();
  }

  void Give(std::string origin, CURL* easy) {
    // Forgets the options, which point into the finished call; keeps the live connection.
    curl_easy_reset(easy);
    CURL* dropped = nullptr;
    {
      std::lock_guard lock(mu_);
      idle_.push_back({std::move(origin), easy});
      if (idle_.size() > kIdleHandles) {
        dropped = idle_.front().easy;  // the longest unused
        idle_.erase(idle_.begin());
      }
    }
    if (dropped != nullptr) curl_easy_cleanup(dropped);
  }

 private:
  static constexpr std::size_t kIdleHandles = 16;

  struct Idle {
    std::string origin;
    CURL* easy;
  };
  std::mutex mu_;
  std::vector<Idle> idle_;
};

// One request handle held by a call until it returns.
class Handle {
 public:
  explicit Handle(std::string origin) : origin_(std::move(origin)), easy_(Handles::Get().Take(origin_)) {}
  ~Handle() {
    if (easy_ != nullptr) Handles::Get().Give(std::move(origin_), easy_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  CURL* get() const { return easy_; }

 private:
  std::string origin_;
  CURL* easy_;
};

// libcurl calls it while a transfer runs, at the latest about once a second when nothing moves:
// a non-zero answer aborts the transfer.
int OnProgress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

// "https://host:443": the server a call's connection goes to. Scheme and host in lower case, as
// both are compared without regard to it.
std::string Origin(CURLU* url) {
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(url, part, &text, CURLU_DEFAULT_PORT) == CURLUE_OK && text != nullptr) {
      origin += (part == CURLUPART_SCHEME ? "" : part == CURLUPART_HOST ? "://" : ":") + std::string(text);
    }
    curl_free(text);
  }
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the response callbacks collect.
struct Exchange {
  CURLU* url = nullptr;  // the request's own URL, against which a Location is resolved
  std::string origin;    // Origin(url)
  std::vector<std::uint8_t> body;
  std::string status;  // of the last response, so redirects and 100 Continue do not count
  long code = 0;       // of the last response
  bool located = false;  // its Location was looked at: libcurl follows the first one only
  std::string refused;   // the status of a redirect to another server
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// libcurl follows a redirect only once the answer is read, so a Location leading to another
// server is caught here, before anything goes there. Every followed hop stays on the request's
// own server, so resolving against the request's URL gives the origin libcurl would go to.
bool SameOrigin(const Exchange& ex, std::string_view location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> next(curl_url_dup(ex.url), &curl_url_cleanup);
  if (!next) return false;
  const std::string target(location);
  if (curl_url_set(next.get(), CURLUPART_URL, target.c_str(), CURLU_ALLOW_SPACE) != CURLUE_OK) return false;
  return Origin(next.get()) == ex.origin;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  ex->body.insert(ex->body.end(), data, data + size * n);
  return size * n;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    std::size_t sp = line.find(' ');
    std::string_view version = line.substr(5, sp == std::string_view::npos ? line.size() : sp - 5);
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    if (version.starts_with("1")) {
      ex->status = std::string(rest);
    } else {  // HTTP/2 and later carry no reason phrase
      std::string_view code = rest.substr(0, rest.find(' '));
      ex->status = std::string(code) + " " + std::string(StatusText(std::atol(std::string(code).c_str())));
    }
    ex->code = std::atol(std::string(rest.substr(0, rest.find(' '))).c_str());
    ex->located = false;
  } else if (ex->code >= 300 && ex->code < 400 && !ex->located && StartsWithNoCase(line, "location:")) {
    std::string_view location = line.substr(9);
    while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
    while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
    if (location.empty()) return size * n;  // libcurl ignores it too
    ex->located = true;
    if (!SameOrigin(*ex, location)) {
      ex->refused = ex->status;
      return 0;  // ends the transfer
    }
  }
  return size * n;
}

struct CurlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// "Post", "Get": the operation word of transport errors.
std::string OpName(std::string_view method) {
  std::string op(method);
  for (std::size_t i = 1; i < op.size(); ++i) {
    if (op[i] >= 'A' && op[i] <= 'Z') op[i] = static_cast<char>(op[i] - 'A' + 'a');
  }
  return op;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string Header::Get(std::string_view name) const {
  auto it = values_.find(CanonicalHeaderKey(name));
  return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
}

Result<HttpResponse> Request(const ContextPtr& ctx, std::string_view url, std::string_view method,
                             std::optional<std::span<const std::uint8_t>> content, std::chrono::nanoseconds timeout,
                             const HeaderHook& headerCallback, bool skipSSL) {
  GlobalInit();
  std::string m = method.empty() ? "GET" : std::string(method);
  if (!IsToken(m)) return Fail("net/http: invalid method \"" + m + "\"");
  const std::string u(url);
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  if (!parsed) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(parsed.get(), CURLUPART_URL, u.c_str(), 0); rc != CURLUE_OK) {
    return Fail("parse \"" + u + "\": " + curl_url_strerror(rc));
  }

  Header header;
  if (headerCallback) headerCallback(header);
  const std::string op = OpName(m) + " \"" + u + "\": ";

  curl_slist* raw_list = nullptr;
  for (const auto& [name, values] : header.Values()) {
    if (!IsToken(name)) return Fail(op + "net/http: invalid header field name \"" + name + "\"");
    for (const std::string& v : values) {
      if (!IsHeaderValue(v)) return Fail(op + "net/http: invalid header field value for \"" + name + "\"");
      // "Name;" is libcurl's form of a header with an empty value.
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      raw_list = curl_slist_append(raw_list, line.c_str());
    }
  }
  // Headers libcurl would add on its own and a plain client does not send.
  for (const char* name : {"Accept", "Content-Type"}) {
    if (!header.Values().contains(name)) raw_list = curl_slist_append(raw_list, (std::string(name) + ":").c_str());
  }
  raw_list = curl_slist_append(raw_list, "Expect:");
  std::unique_ptr<curl_slist, CurlDeleter> headers(raw_list);

  // Nothing goes out once the context is done.
  if (ctx && ctx->Done()) return Fail(op + ctx->Err());
  Exchange ex{.url = parsed.get(), .origin = Origin(parsed.get())};
  Handle easy(ex.origin);
  if (!easy.get()) return Fail(op + "cannot make a request");
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  if (ctx) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, ctx.get());
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
  if (timeout > std::chrono::nanoseconds::zero()) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(timeout).count()));
  }
  // Proxies from the environment apply, but never to this host itself.
  std::string no_proxy = "localhost,127.0.0.1,::1";
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') {
      no_proxy = std::string(v) + "," + no_proxy;
      break;
    }
  }
  curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy.c_str());
  if (skipSSL) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_SHARE, SharedCaches::Get());
  }

  const bool usually_has_body = m == "POST" || m == "PUT" || m == "PATCH";
  if (content || usually_has_body) {
    // A body-carrying method without content still says Content-Length: 0.
    static const char kEmpty[] = "";
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content ? content->size() : 0));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, content && !content->empty() ? reinterpret_cast<const char*>(content->data()) : kEmpty);
    if (m != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (m == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  const CURLcode rc = curl_easy_perform(c);
  if (!ex.refused.empty()) return Fail(op + ex.refused);
  if (rc == CURLE_ABORTED_BY_CALLBACK && ctx && ctx->Done()) return Fail(op + ctx->Err());
  if (rc != CURLE_OK) return Fail(op + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  HttpResponse response;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
  response.statusText = std::move(ex.status);
  response.body = std::move(ex.body);
  return response;
}

Result<std::vector<std::uint8_t>> RequestByte(const ContextPtr& ctx, std::string_view url, std::string_view method,
                                              std::optional<std::span<const std::uint8_t>> content,
                                              std::chrono::nanoseconds timeout, const HeaderHook& headerCallback,
                                              bool skipSSL) {
  auto response = Request(ctx, url, method, content, timeout, headerCallback, skipSSL);
  if (!response) return Fail(std::move(response.error()));
  if (response->status == 200) return std::move(response->body);
  return Fail(response->statusText + " " + std::string(response->body.begin(), response->body.end()));
}

}  // namespace tovra
