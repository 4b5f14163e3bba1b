#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "platform/header_field.h"
#include "platform/tls_trust.h"

namespace pellamor::http {
namespace {

using Clock = std::chrono::steady_clock;

// Redirects followed at most per request.
constexpr long kMaxRedirects = 10;
// Longest wait in one poll, so a stall is noticed within this margin.
constexpr std::chrono::milliseconds kPollSlice{50};

// libcurl's global set-up, done once for the whole process before the first
// handle exists. A function-local static is initialised exactly once even when
// several threads make their first request together.
void ensure_global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK) throw Error("the HTTP library could not be initialised");
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks of one transfer share with the loop that drives it; all of
// it lives on the calling thread.
struct Transfer {
  std::string body;
  std::size_t max_body_bytes = 0;
  bool too_large = false;
  Clock::time_point last_activity = Clock::now();
  curl_off_t uploaded = 0;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  transfer->last_activity = Clock::now();
  // libcurl hands over the decoded bytes, so a small compressed body that
  // inflates past the bound is refused as well.
  if (bytes > transfer->max_body_bytes - transfer->body.size()) {
    transfer->too_large = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  transfer->body.append(data, bytes);
  return bytes;
}

size_t on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* transfer = static_cast<Transfer*>(user);
  if (ulnow != transfer->uploaded) {
    transfer->uploaded = ulnow;
    transfer->last_activity = Clock::now();
  }
  return 0;
}

// Adds the system store and the extra CA to the handshake's trust store. A
// callback must not throw into libcurl, so a failure becomes an error code.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void* extra_ca_file) {
  try {
    tls::configure_verification(static_cast<SSL_CTX*>(ssl_ctx), *static_cast<const std::string*>(extra_ca_file));
    return CURLE_OK;
  } catch (const std::exception&) {
    return CURLE_SSL_CACERT_BADFILE;
  }
}

void set(CURL* easy, CURLoption option, auto value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw Error(std::string("the HTTP library refused an option: ") + curl_easy_strerror(code));
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    text += " (";
    text += detail;
    text += ")";
  }
  return text;
}

}  // namespace

Response perform(const Request& request) {
  ensure_global_init();

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) throw Error("the HTTP library could not make a handle");
  CURL* e = easy.get();

  Transfer transfer;
  transfer.max_body_bytes = request.max_body_bytes;
  char detail[CURL_ERROR_SIZE] = {};

  set(e, CURLOPT_URL, request.url.c_str());
  set(e, CURLOPT_NOSIGNAL, 1L);
  set(e, CURLOPT_ERRORBUFFER, detail);
  set(e, CURLOPT_PROTOCOLS_STR, "https");
  set(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  set(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  set(e, CURLOPT_SSL_VERIFYPEER, 1L);
  set(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trust store is filled by on_ssl_context alone; libcurl loading its own
  // copy of the system bundle as well would only double the handshake set-up.
  set(e, CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(e, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
  set(e, CURLOPT_SSL_CTX_DATA, static_cast<const void*>(&request.extra_ca_file));
  set(e, CURLOPT_ACCEPT_ENCODING, "");  // every decoding this libcurl has
  set(e, CURLOPT_USERAGENT, "Pellamor/0.1");
  set(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  set(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  set(e, CURLOPT_WRITEFUNCTION, &on_body);
  set(e, CURLOPT_WRITEDATA, &transfer);
  set(e, CURLOPT_HEADERFUNCTION, &on_header);
  set(e, CURLOPT_HEADERDATA, &transfer);
  set(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set(e, CURLOPT_XFERINFODATA, &transfer);
  set(e, CURLOPT_NOPROGRESS, 0L);

  if (request.method == "POST") {
    set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(e, CURLOPT_POSTFIELDS, request.body.data());
  } else if (request.method != "GET") {
    set(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty()) {
      set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(e, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto append = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) throw Error("the HTTP library could not hold the request headers");
    (void)headers.release();  // grown now owns the old list
    headers.reset(grown);
  };
  for (const auto& [name, value] : request.headers) {
    if (!safe_in_header(name) || !safe_in_header(value)) {
      throw Error("the request header " + name + " holds a line break or NUL");
    }
    append(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!request.body.empty()) append("Expect:");  // no "100-continue" round trip before a large body
  if (headers) set(e, CURLOPT_HTTPHEADER, headers.get());

  // Driven through the multi interface so that this loop can measure the time
  // without data at millisecond precision; libcurl's own low-speed check only
  // counts whole seconds.
  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) throw Error("the HTTP library could not start the request");
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), e};

  const bool stall_bounded = request.stall_timeout.count() > 0;
  curl_off_t connected_at = 0;  // libcurl's time of the last finished TLS handshake
  int running = 1;
  while (true) {
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) throw Error("the HTTP library failed");
    if (running == 0) break;

    auto wait = kPollSlice;
    if (stall_bounded) {
      // The wait for data starts once a connection stands; connecting has its
      // own bound. A new connection (after a redirect) starts a new wait.
      curl_off_t appconnect = 0;
      curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &appconnect);
      if (appconnect == 0) {
        transfer.last_activity = Clock::now();
      } else if (appconnect != connected_at) {
        connected_at = appconnect;
        transfer.last_activity = Clock::now();
      }
      const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - transfer.last_activity);
      if (idle >= request.stall_timeout) {
        throw Error("no data from the server for " + std::to_string(request.stall_timeout.count()) + " ms");
      }
      wait = std::min(wait, request.stall_timeout - idle);
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
      throw Error("the HTTP library failed while waiting");
    }
  }

  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == e) result = message->data.result;
  }
  if (transfer.too_large) {
    throw Error("the response is larger than " + std::to_string(request.max_body_bytes) + " bytes");
  }
  if (result != CURLE_OK) throw Error(describe(result, detail));

  Response response;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(transfer.body);
  return response;
}

}  // namespace pellamor::http
