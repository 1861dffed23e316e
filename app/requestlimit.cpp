// SPDX-License-Identifier: Apache-2.0
// PAPPL 1.3 reads a Print-Job's or Send-Document's document into its spool file without a limit
// and offers no hook before it does. The server's reads of requests (libcups' httpReadRequest,
// ippRead and httpRead2), PAPPL's answers (papplClientRespondIPP, papplClientRespond) and its
// saves of the state are wrapped here: the executable's definitions are the ones PAPPL calls,
// and they call the libraries' own.
#include "app/requestlimit.h"

#include <dlfcn.h>
#include <pappl/pappl.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

std::atomic<uint64_t> limitBytes{0};
std::mutex spoolMutex;
std::string spoolPath;
// The spool's free space is looked at again after each of these many bytes.
constexpr uint64_t kSpaceCheckBytes = 1 << 20;
// A request may not leave the spool's file system with less than this part of it free.
constexpr uint64_t kSpoolReserveDivisor = 20;
// What of a refused document is still read, and dropped, before the answer: a client that has
// sent it then reads the answer, where a connection closed on unread data would be reset under
// it. A client that goes on sending past this is cut off.
constexpr size_t kDrainBytes = 16 << 20;
constexpr int kDrainWaitMs = 500;
constexpr auto kDrainTime = std::chrono::seconds(5);

// The IPP request the server's thread reads now (PAPPL reads each connection on a thread of its
// own, one request after another).
struct RequestBody {
  http_t* http = nullptr;
  bool limited = false;  // its document is spooled
  bool refused = false;
  bool refusedEarly = false;  // by its Content-Length, before PAPPL made a job of it
  bool drained = false;
  int requestId = 0;
  uint64_t received = 0;
  uint64_t checkedAt = 0;
};
thread_local RequestBody body;

// Held by a thread while PAPPL aborts the job of a document it refused, and by every save of the
// state, so that the two never wait for each other's locks.
std::mutex abortMutex;
struct AbortHold {
  bool held = false;
  ~AbortHold() {
    if (held) abortMutex.unlock();
  }
};
thread_local AbortHold abortHold;

void beginAbort() {
  if (abortHold.held) return;
  abortMutex.lock();
  abortHold.held = true;
}

void endAbort() {
  if (!abortHold.held) return;
  abortHold.held = false;
  abortMutex.unlock();
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// True when the document of request `ipp` goes to the spool: Print-Job and Send-Document, but
// not PWG or Apple raster, which PAPPL prints as it arrives.
bool spoolsDocument(http_t* http, ipp_t* ipp) {
  const ipp_op_t op = ippGetOperation(ipp);
  if (op != IPP_OP_PRINT_JOB && op != IPP_OP_SEND_DOCUMENT) return false;
  ipp_attribute_t* attr = ippFindAttribute(ipp, "document-format", IPP_TAG_MIMETYPE);
  const char* format = attr ? ippGetString(attr, 0, nullptr) : "application/octet-stream";
  if (!std::strcmp(format, "image/pwg-raster") || !std::strcmp(format, "image/urf")) return false;
  if (std::strcmp(format, "application/octet-stream")) return true;
  // PAPPL types such a document by its first bytes.
  char start[8] = {};
  const ssize_t n = httpPeek(http, start, sizeof start);
  return !(n >= 8 && (!std::memcmp(start, "RaS2PwgR", 8) || !std::memcmp(start, "UNIRAST", 8)));
}

bool spoolFull() {
  std::lock_guard<std::mutex> lock(spoolMutex);
  struct statvfs info {};
  if (spoolPath.empty() || statvfs(spoolPath.c_str(), &info)) return false;
  return info.f_bavail < info.f_blocks / kSpoolReserveDivisor;
}

bool overLimit(http_t* http) {
  const uint64_t limit = limitBytes.load(std::memory_order_acquire);
  const off_t length = httpGetLength2(http);
  if (limit && (body.received > limit || (length > 0 && uint64_t(length) > limit))) return true;
  if (body.received - body.checkedAt >= kSpaceCheckBytes || !body.checkedAt) {
    body.checkedAt = body.received ? body.received : 1;
    return spoolFull();
  }
  return false;
}

// Reads and drops what the client sends of a refused document while it keeps coming.
void drain(http_t* http, ssize_t (*read)(http_t*, char*, size_t)) {
  std::vector<char> scratch(65536);
  size_t drained = 0;
  const auto end = std::chrono::steady_clock::now() + kDrainTime;
  while (drained < kDrainBytes && std::chrono::steady_clock::now() < end &&
         httpWait(http, kDrainWaitMs)) {
    const ssize_t n = read(http, scratch.data(), scratch.size());
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

}  // namespace

void setDocumentSizeLimit(uint64_t bytes, const std::string& spoolDirectory) {
  {
    std::lock_guard<std::mutex> lock(spoolMutex);
    spoolPath = spoolDirectory;
  }
  limitBytes.store(bytes ? bytes : UINT64_MAX, std::memory_order_release);
}

bool parseSize(const char* text, uint64_t* bytes) {
  if (!text || !*text) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (errno || end == text || text[0] == '-') return false;
  uint64_t unit = 1;
  if (*end == 'k' || *end == 'K') unit = 1ULL << 10;
  if (*end == 'm' || *end == 'M') unit = 1ULL << 20;
  if (*end == 'g' || *end == 'G') unit = 1ULL << 30;
  if (unit != 1) ++end;
  if (*end || value > UINT64_MAX / unit) return false;
  *bytes = value * unit;
  return true;
}

extern "C" {

// Each request on a connection starts here: what was said of the last one ends.
http_state_t httpReadRequest(http_t* http, char* uri, size_t length) {
  static const auto real = next<http_state_t (*)(http_t*, char*, size_t)>("httpReadRequest");
  if (body.http == http) {
    endAbort();
    body = {};
  }
  return real(http, uri, length);
}

ipp_state_t ippRead(http_t* http, ipp_t* ipp) {
  static const auto real = next<ipp_state_t (*)(http_t*, ipp_t*)>("ippRead");
  const ipp_state_t state = real(http, ipp);
  // A server's request has been read up to its document.
  if (state != IPP_STATE_DATA || !limitBytes.load(std::memory_order_acquire) ||
      httpGetState(http) != HTTP_STATE_POST_RECV)
    return state;
  body = {http, spoolsDocument(http, ipp)};
  // A document its Content-Length puts past the limit is refused before PAPPL makes a job of it:
  // a request-id of 0 makes PAPPL answer at once, and the answer is put right below.
  if (body.limited && overLimit(http)) {
    body.refused = true;
    body.refusedEarly = true;
    body.requestId = ippGetRequestId(ipp);
    ippSetRequestId(ipp, 0);
  }
  return state;
}

ssize_t httpRead2(http_t* http, char* buffer, size_t length) {
  static const auto real = next<ssize_t (*)(http_t*, char*, size_t)>("httpRead2");
  if (http != body.http || !body.limited) return real(http, buffer, length);
  if (!body.refused && overLimit(http)) body.refused = true;
  if (body.refused) {
    if (!body.drained) drain(http, real);
    body.drained = true;
    errno = EFBIG;
    return -1;
  }
  const ssize_t n = real(http, buffer, length);
  if (n > 0) body.received += static_cast<uint64_t>(n);
  return n;
}

// PAPPL answers a document it could not read with server-error-internal-error, and one refused
// before it made a job with client-error-bad-request (for its request-id): a refused document
// gets the status that says why.
ipp_t* papplClientRespondIPP(pappl_client_t* client, ipp_status_t status, const char* message,
                             ...) {
  static const auto real =
      next<ipp_t* (*)(pappl_client_t*, ipp_status_t, const char*, ...)>("papplClientRespondIPP");
  const bool mine = body.limited && papplClientGetHTTP(client) == body.http;
  // A document PAPPL could not spool is followed by the abort of the job it made, which takes
  // the printer's lock before the system's, where saving the state takes them the other way
  // round: the two are kept apart.
  if (mine && status == IPP_STATUS_ERROR_INTERNAL && !body.refusedEarly) beginAbort();
  const ipp_status_t refusal =
      body.refusedEarly ? IPP_STATUS_ERROR_BAD_REQUEST : IPP_STATUS_ERROR_INTERNAL;
  if (mine && status == refusal && body.refused) {
    const uint64_t limit = limitBytes.load(std::memory_order_acquire);
    ipp_t* response =
        limit != UINT64_MAX
            ? real(client, IPP_STATUS_ERROR_REQUEST_ENTITY,
                   "The document is larger than this server takes (%llu bytes) or than its "
                   "spool has room for.",
                   static_cast<unsigned long long>(limit))
            : real(client, IPP_STATUS_ERROR_REQUEST_ENTITY,
                   "The document is larger than this server's spool has room for.");
    if (body.refusedEarly) ippSetRequestId(response, body.requestId);
    return response;
  }
  if (!message) return real(client, status, nullptr);
  char text[2048];
  va_list args;
  va_start(args, message);
  vsnprintf(text, sizeof text, message, args);
  va_end(args);
  return real(client, status, "%s", text);
}

// The answer's HTTP header: the abort of a refused document's job is over.
bool papplClientRespond(pappl_client_t* client, http_status_t code, const char* encoding,
                        const char* type, time_t lastModified, size_t length) {
  static const auto real =
      next<bool (*)(pappl_client_t*, http_status_t, const char*, const char*, time_t, size_t)>(
          "papplClientRespond");
  endAbort();
  return real(client, code, encoding, type, lastModified, length);
}

bool papplSystemSaveState(pappl_system_t* system, const char* filename) {
  static const auto real = next<bool (*)(pappl_system_t*, const char*)>("papplSystemSaveState");
  std::lock_guard<std::mutex> lock(abortMutex);
  return real(system, filename);
}

}  // extern "C"
