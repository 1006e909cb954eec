/*
 * Fetches one HTTP resource with libcurl's easy interface and hands its body to a Receiver. Get
 * checks the address, sets up a handle and runs curl_easy_perform. A Transfer object is the user
 * pointer of all three callbacks and holds their shared state: OnHeader and OnBody record byte
 * arrival for the waits that OnProgress enforces, and OnBody checks status and length once through
 * Transfer::Begin before cutting data into blocks. Any callback that stops the transfer records
 * its reason in Transfer::stop, which Get prefers over libcurl's own code.
 */
#include "http/http_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

namespace velk::http {
namespace {

using Clock = std::chrono::steady_clock;

// Lets unique_ptr release the easy handle on every return path of Get, early failures included.
struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

void GlobalInit() {
  // curl_global_init must run once per process before handles are made; call_once keeps concurrent
  // first calls from both running it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsHttpAddress(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return url.find('\0') == std::string_view::npos;
}

// State shared with libcurl's callbacks for one transfer.
struct Transfer {
  CURL* curl = nullptr;
  Receiver* receiver = nullptr;
  GetOptions options;
  GetResult result;
  bool begun = false;
  bool any_byte = false;  // a header or body byte has arrived
  Clock::time_point started = Clock::now();
  Clock::time_point last_byte = started;
  GetError stop = GetError::None;  // why a callback stopped the transfer

  // Checks the final answer once, before its first body byte (or after the
  // transfer, for an empty body).
  bool Begin() {
    if (begun) return true;
    begun = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.http_status);
    if (result.http_status != 200) return Stop(GetError::Status);
    curl_off_t length = -1;
    curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    // libcurl reports -1 when no Content-Length was sent; both that and a declared 0 end here.
    if (length <= 0) return Stop(GetError::NoLength);
    result.content_length = static_cast<uint64_t>(length);
    if (!receiver->Begin(result.content_length)) return Stop(GetError::Refused);
    return true;
  }

  // Keeps only the first reason and always returns false, so callers can write return Stop(...)
  // and a later stop does not hide the cause.
  bool Stop(GetError why) {
    if (stop == GetError::None) stop = why;
    return false;
  }

  void Arrived() {
    any_byte = true;
    last_byte = Clock::now();
  }
};

// Accepts every header line unread; counting header bytes as arrival ends the open wait and starts
// the read wait in OnProgress.
size_t OnHeader(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->Arrived();
  return size * count;
}

// Each chunk from libcurl is cut into pieces of at most kBlockSize: a 3000-byte chunk becomes
// 1024, 1024 and 952. Returning total tells libcurl all was taken; CURL_WRITEFUNC_ERROR aborts the
// transfer.
size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t total = size * count;
  t.Arrived();
  if (!t.Begin()) return CURL_WRITEFUNC_ERROR;
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(data), total);
  while (!bytes.empty()) {
    const size_t n = std::min(bytes.size(), kBlockSize);
    // With 3000 declared and 2048 counted, a 1024-byte piece would reach 3072, so it stops before
    // Block sees it.
    if (t.result.received + n > t.result.content_length) {
      t.Stop(GetError::Truncated);  // more than declared: the length lied
      return CURL_WRITEFUNC_ERROR;
    }
    t.result.received += n;
    if (!t.receiver->Block(bytes.first(n))) {
      t.Stop(GetError::Cancelled);
      return CURL_WRITEFUNC_ERROR;
    }
    bytes = bytes.subspan(n);
  }
  return total;
}

// Called by libcurl about once a second and after each block: enforces the
// open wait before the first byte and the read wait between bytes.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  // Cancellation is checked first, so it wins over an expired wait on the same call; a non-zero
  // return makes libcurl abort.
  if (t.options.cancel && t.options.cancel->load()) {
    t.Stop(GetError::Cancelled);
    return 1;
  }
  if (!t.any_byte && now - t.started > t.options.open_wait) {
    t.Stop(GetError::Open);
    return 1;
  }
  if (t.any_byte && now - t.last_byte > t.options.read_wait) {
    t.Stop(GetError::ReadWait);
    return 1;
  }
  return 0;
}

// Only http is allowed, for the start and for redirects, so an unsupported protocol can only come
// from a redirect target.
GetError FromCurl(CURLcode code) {
  switch (code) {
    case CURLE_OK: return GetError::None;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL: return GetError::Redirect;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING: return GetError::Truncated;
    case CURLE_OPERATION_TIMEDOUT: return GetError::ReadWait;
    default: return GetError::Open;
  }
}

}  // namespace

GetResult Get(std::string_view url, const GetOptions& options, Receiver& receiver) {
  GetResult bad;
  if (!IsHttpAddress(url)) {
    bad.error = GetError::BadAddress;
    return bad;
  }
  GlobalInit();
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    bad.error = GetError::Open;
    return bad;
  }
  Transfer t;
  t.curl = curl.get();
  t.receiver = &receiver;
  t.options = options;

  // Copied because a string_view need not be NUL-terminated and libcurl takes a C string.
  const std::string address(url);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, address.c_str());
  // Keeps libcurl from using signals, which it requires when several threads use it.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.open_wait.count()));
  // Always from the network: no cached answer anywhere on the way.
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  headers = curl_slist_append(headers, "Pragma: no-cache");
  // The header list must outlive curl_easy_perform; header_owner frees it when Get returns.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_owner(headers,
                                                                          &curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // An empty proxy string makes libcurl use no proxy even when proxy environment variables are
  // set.
  if (options.access == Access::Direct) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl never calls OnProgress, and neither the waits nor cancellation are
  // enforced.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode code = curl_easy_perform(c);
  // A callback's stop comes first: libcurl then only reports an abort, which FromCurl would turn
  // into Open.
  if (t.stop != GetError::None) {
    t.result.error = t.stop;
  } else if (code != CURLE_OK) {
    t.result.error = FromCurl(code);
  } else if (!t.Begin()) {  // an empty body: the answer is checked here
    t.result.error = t.stop;
  } else if (t.result.received != t.result.content_length) {
    t.result.error = GetError::Truncated;
  }
  // When Begin never ran, after a failed redirect for one, the status is fetched here so the
  // result still carries it.
  if (t.result.http_status == 0) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.result.http_status);
  return t.result;
}

const char* ErrorName(GetError error) {
  switch (error) {
    case GetError::None: return "none";
    case GetError::BadAddress: return "bad address";
    case GetError::Open: return "cannot open";
    case GetError::Redirect: return "bad redirect";
    case GetError::Status: return "status not 200";
    case GetError::NoLength: return "no content length";
    case GetError::Refused: return "length refused";
    case GetError::ReadWait: return "read wait exceeded";
    case GetError::Truncated: return "body cut short";
    case GetError::Cancelled: return "cancelled";
  }
  return "unknown";
}

}  // namespace velk::http
