#include "web/web_client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include "../conditional.h"
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <vector>

namespace orvalis::web {
namespace {

using namespace std::chrono_literals;

// Idle handles kept for reuse; more only when more threads call at once.
constexpr std::size_t kIdleHandles = 8;
constexpr long kMaxRedirects = 10;
// Probes keep a NAT or a sleeping Wi-Fi from silently dropping a kept
// connection, and find a dead one without waiting for the stall limit.
constexpr auto kKeepAliveIdle = 30s;
constexpr auto kKeepAliveInterval = 10s;
#ifdef __GLIBC__
// Reply bodies grow on whichever thread asks. Without a fixed threshold
// glibc raises it after the first big buffer is freed, and from then on each
// thread's arena keeps up to a capped reply's worth of freed memory: a
// service sending oversized replies would leave hundreds of MB behind.
// Buffers this big are mapped and unmapped on their own instead.
constexpr int kMmapThreshold = 1 << 20;
// Fixing the mmap threshold also fixes the trim threshold at 128 KiB, so
// the page's "/games", whose buffers come to about a MiB, would hand its
// memory back and fault it in again on every poll, with a TLB shootdown
// across every core each time. What a thread's arena keeps free at its top
// stays below this.
constexpr int kTrimThreshold = 4 << 20;
#endif

// Connections, DNS answers and TLS sessions, shared by every handle. The
// share interface wants a lock per kind of data.
class Shared {
 public:
  Shared() {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
#endif
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    if (!share_) return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // Lives until the process ends: handles may still be in use by detached
  // tasks during exit.
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  CURL* acquire() {
    {
      std::lock_guard lock(poolMu_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        curl_easy_reset(h);
        return h;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* h) {
    {
      std::lock_guard lock(poolMu_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }

  [[nodiscard]] CURLSH* share() const { return share_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->mutexFor(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->mutexFor(data).unlock();
  }
  std::mutex& mutexFor(curl_lock_data data) {
    return locks_[static_cast<std::size_t>(data) % locks_.size()];
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex poolMu_;
  std::vector<CURL*> idle_;
};

Shared& shared() {
  static Shared* s = new Shared();
  return *s;
}

struct Transfer {
  CURL* curl;
  std::string* body;
  std::size_t maxBody;
  bool tooLarge = false;
  bool downgraded = false;
  bool sawHttps = false;
  // A POST's: every request of its chain goes to this scheme, host and port
  // ("http://host:80"), or not at all. Empty for a GET.
  std::string postOrigin = {};
  bool leftOrigin = false;
};

// "scheme://host:port" of url, the port written out and the host in lower
// case; empty when url does not parse.
std::string originOf(const char* url) {
  std::string origin;
  CURLU* u = curl_url();
  if (!u) return origin;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = std::string(scheme) + "://" + host + ":" + port;
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return origin;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const std::size_t len = size * n;
  if (len > t->maxBody - t->body->size()) {
    t->tooLarge = true;
    return 0;  // ends the transfer with a write error
  }
  if (t->body->empty()) {
    // Room for the announced length at once, not doubling up to it; never
    // more than the cap, whatever a header says.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
      t->body->reserve(static_cast<std::size_t>(std::min<curl_off_t>(announced, static_cast<curl_off_t>(t->maxBody))));
    }
  }
  t->body->append(data, len);
  return len;
}

// Whether a POST's chain is still where it was sent.
bool atPostOrigin(Transfer* t) {
  if (t->postOrigin.empty()) return true;
  char* at = nullptr;
  curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &at);
  if (at && originOf(at) == t->postOrigin) return true;
  t->leftOrigin = true;
  return false;
}

// Before every new connection of a redirect chain: a POST's is not even
// opened elsewhere.
curl_socket_t openSocket(void* userp, curlsocktype, curl_sockaddr* address) {
  if (!atPostOrigin(static_cast<Transfer*>(userp))) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Before every request of a redirect chain, once its connection stands.
int checkHop(void* userp, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(userp);
  char* scheme = nullptr;
  curl_easy_getinfo(t->curl, CURLINFO_SCHEME, &scheme);
  const bool https = scheme && curl_strequal(scheme, "https");
  if (t->sawHttps && !https) {
    t->downgraded = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->sawHttps = t->sawHttps || https;
  // The form, a password in it, goes nowhere but where it was sent, not on
  // a kept connection to another place either.
  if (!atPostOrigin(t)) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

// A conditional GET's validators going out, and what came back.
struct Exchange {
  const Validators* send = nullptr;
  long status = 0;
  Validators got;
};

// The value of a header of the last reply (after redirects), empty when none.
std::string lastHeader(CURL* curl, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value) return {};
  return usableValidator(h->value);
}

// What the player can do about a failed transfer depends on where it broke.
Failure failureOf(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::Timeout;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return Failure::Tls;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return Failure::NotService;
    default:
      // Refused, unresolved, reset, cut short: the service is not there.
      return Failure::Unreachable;
  }
}

Result<std::string> perform(const std::string& url, const std::string* postBody, const Limits& limits,
                            Exchange* exchange = nullptr) {
  Shared& s = shared();
  CURL* curl = s.acquire();
  if (!curl) return fail("could not create an HTTP handle", static_cast<int>(Failure::Unreachable));
  std::string body;
  Transfer t{curl, &body, limits.maxBody};
  if (postBody) {
    t.postOrigin = originOf(url.c_str());
    if (t.postOrigin.empty()) t.postOrigin = "?";  // no redirect can match it
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  if (s.share()) curl_easy_setopt(curl, CURLOPT_SHARE, s.share());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
  // From an https start only https; a later https hop is guarded by checkHop.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                   url.rfind("https:", 0) == 0 ? "https" : "http,https");
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, checkHop);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::chrono::ceil<std::chrono::seconds>(limits.stall).count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, static_cast<long>(kKeepAliveIdle.count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, static_cast<long>(kKeepAliveInterval.count()));
#ifdef ORVALIS_TEST_CA_FILE
  // Test builds trust the CA that made the stand-in's certificate.
  curl_easy_setopt(curl, CURLOPT_CAINFO, ORVALIS_TEST_CA_FILE);
#endif
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // A body is expected as sent, so no transparent decompression is asked for.
  if (postBody) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, postBody->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(postBody->size()));
  }
  curl_slist* headers = nullptr;
  if (exchange && exchange->send) {
    if (!exchange->send->etag.empty()) {
      headers = curl_slist_append(headers, ("If-None-Match: " + exchange->send->etag).c_str());
    }
    if (!exchange->send->lastModified.empty()) {
      headers = curl_slist_append(headers, ("If-Modified-Since: " + exchange->send->lastModified).c_str());
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  }
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK && exchange) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &exchange->status);
    exchange->got.etag = lastHeader(curl, "ETag");
    exchange->got.lastModified = lastHeader(curl, "Last-Modified");
  }
  std::string why;
  Failure kind = failureOf(rc);
  if (rc != CURLE_OK) {
    if (t.tooLarge || t.downgraded || t.leftOrigin) kind = Failure::NotService;
    if (t.tooLarge) why = kReplyTooLarge;
    else if (t.downgraded) why = "redirect from https to http refused";
    else if (t.leftOrigin) why = "redirect of a POST to another origin refused";
    else why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  }
  // The handle goes back without this call's stack addresses in it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  s.release(curl);
  if (rc != CURLE_OK) {
    return fail(std::string(postBody ? "Post" : "Get") + " \"" + url + "\": " + why, static_cast<int>(kind));
  }
  return body;
}

}  // namespace

Result<std::string> Get(const std::string& url, const Limits& limits) { return perform(url, nullptr, limits); }

Result<ConditionalReply> GetConditional(const std::string& url, const Validators& known, const Limits& limits) {
  Exchange exchange;
  exchange.send = known.empty() ? nullptr : &known;
  auto r = perform(url, nullptr, limits, &exchange);
  if (!r.ok()) return r.failure();
  ConditionalReply reply;
  reply.notModified = exchange.send && exchange.status == 304;
  if (!reply.notModified) reply.body = std::move(*r);
  reply.validators = std::move(exchange.got);
  return reply;
}

Result<std::string> PostForm(const std::string& url, const Form& form, const Limits& limits) {
  const std::string body = EncodeForm(form);
  return perform(url, &body, limits);
}

}  // namespace orvalis::web
