// SPDX-License-Identifier: Apache-2.0
#include "hdc/hdcstatus.h"

#include <arpa/inet.h>
#include <cups/sidechannel.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "hdc/printerstate.h"
#include "hdc/wait.h"
#include "status/NPAValidator.h"
#include "status/NpaParser.h"
#include "status/cleantext.h"

StatusThreadParams usbReadParams;
StatusThreadParams npaNetworkThreadParams;

namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

constexpr size_t kUsbReadBufferSize = 8192;
constexpr double kUsbReadTimeoutSeconds = 1.0;
constexpr int kUsbReadTimeoutMs = 1000;
constexpr int kBackChannelFd = 3;  // where the spooler hands a filter its back channel
constexpr size_t kNetworkReceiveSize = 1024;
constexpr size_t kMinimumResponseBuffer = 540;
constexpr size_t kMinimumAddressLength = 8;
constexpr int kReceiveTimeoutSeconds = 2;
constexpr int kNetworkWarningRepeats = 5;
constexpr microseconds kPauseAfterReply = seconds(2);
constexpr microseconds kPauseAfterFailedConnection = seconds(1);
constexpr microseconds kUsbReadInterval = seconds(1);
// The shortest pass after a read that completed no reply: a back channel that always has bytes
// but never a reply must not keep the thread busy.
constexpr microseconds kUsbPartialReplyPass = std::chrono::milliseconds(100);

// True while the thread of `params` is to keep working.
bool keepRunning(const StatusThreadParams& params) {
  return params.running.load(std::memory_order_acquire) != 0;
}

// Pauses up to `duration`; ends early when the thread is asked to stop.
void pauseUnlessStopped(const StatusThreadParams& params, microseconds duration) {
  pauseWhile(duration, [&params] { return keepRunning(params); });
}

// One "WARNING: " line for the spooler. The printer's text is cleaned, so that it cannot end the
// line early and pass its own message lines to the spooler, and the queue's and the job's state
// messages it becomes are valid UTF-8.
std::string warningLine(const char* prefix, const char* text) {
  return prefix + messageText(text) + "\n";
}

// True when the first alert of the table is an error, the case that is reported.
bool firstAlertIsError(const PSSDALERTINFO* table, int count) {
  return count > 0 && table[0].alertType == ALERT_TYPE_ERROR;
}

// The dotted IPv4 address at the start of `address` (a port or a path may follow it).
std::string leadingIpv4Address(const char* address) {
  const size_t length = std::strspn(address, "0123456789.");
  return std::string(address, length);
}

// Starts `body` in the thread of `params` unless one runs; a thread that cannot be started
// only leaves status reporting off.
template <typename Body>
void startStatusThread(StatusThreadParams& params, Body body) {
  if (params.thread.joinable()) return;
  params.running.store(1, std::memory_order_release);
  try {
    params.thread = std::thread(body);
  } catch (const std::system_error&) {
    params.running.store(0, std::memory_order_release);
  }
}

// Clears the run flag of `params` and waits for its thread, if there is one.
void stopStatusThread(StatusThreadParams& params) {
  params.running.store(0, std::memory_order_release);
  if (params.thread.joinable()) params.thread.join();
}

}  // namespace

void StartUsbReadThread() {
  if (usbReadParams.thread.joinable()) return;
  resetNpaReassembly();
  startStatusThread(usbReadParams, usb_read_thread);
}

void StopUsbReadThread() {
  stopStatusThread(usbReadParams);
}

void StartNpaNetworkThread(const char* address) {
  if (npaNetworkThreadParams.thread.joinable()) return;
  resetNpaReassembly();
  std::string copy = address ? address : "";
  const bool present = address != nullptr;
  startStatusThread(npaNetworkThreadParams, [copy = std::move(copy), present] {
    npa_network_thread(present ? copy.c_str() : nullptr);
  });
}

void StopNpaNetworkThread() {
  stopStatusThread(npaNetworkThreadParams);
}

int InitializeNpaNetworkConnection(const char* address, int* socketHandle) {
  *socketHandle = -1;
  if (!address) return -1;
  sockaddr_in printer{};
  printer.sin_family = AF_INET;
  printer.sin_port = htons(npaStatusPort());
  if (inet_pton(AF_INET, leadingIpv4Address(address).c_str(), &printer.sin_addr) != 1) return -1;
  const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (handle < 0) return -1;
  timeval timeout{kReceiveTimeoutSeconds, 0};
  if (connect(handle, reinterpret_cast<const sockaddr*>(&printer), sizeof(printer)) != 0 ||
      setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)) != 0) {
    close(handle);
    return -1;
  }
  *socketHandle = handle;
  return 0;
}

int SendNpaNetworkCommand(int socketHandle, const uint8_t* bytes, size_t length) {
  if (!bytes || length == 0) return -1;
  return static_cast<int>(send(socketHandle, bytes, length, MSG_NOSIGNAL));
}

int ReadNpaNetworkResponse(int socketHandle, uint8_t* buffer, size_t length) {
  if (!buffer || length < kMinimumResponseBuffer) return -1;
  std::memset(buffer, 0, length);
  return static_cast<int>(recv(socketHandle, buffer, length, 0));
}

bool isPrinterHostName(const char* address) {
  for (const char* c = address; *c; ++c)
    if (std::isalpha(static_cast<unsigned char>(*c))) return true;
  return false;
}

void CloseNpaNetworkConnection(int* socketHandle) {
  if (*socketHandle >= 0) close(*socketHandle);
  *socketHandle = -1;
}

void usb_read_thread() {
  static uint8_t readBuffer[kUsbReadBufferSize];
  std::memset(readBuffer, 0, sizeof(readBuffer));
  PrinterState printerState;
  while (keepRunning(usbReadParams)) {
    const auto started = std::chrono::steady_clock::now();
    // Pauses for what is left of `pass` since this pass started.
    const auto finishPass = [started](microseconds pass) {
      const auto spent =
          std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - started);
      if (spent < pass) pauseUnlessStopped(usbReadParams, pass - spent);
    };
    // The library's read goes on waiting once its own time-out has passed without data, so it
    // is called only when the back channel has something to read (or has been closed).
    pollfd backChannel{kBackChannelFd, POLLIN, 0};
    // Only data counts: on a descriptor that is not open (POLLNVAL) the library's read would
    // retry its failing select forever.
    const bool readable =
        poll(&backChannel, 1, kUsbReadTimeoutMs) > 0 && (backChannel.revents & POLLIN);
    const ssize_t received = readable
                                 ? cupsBackChannelRead(reinterpret_cast<char*>(readBuffer),
                                                       sizeof(readBuffer), kUsbReadTimeoutSeconds)
                                 : -1;
    if (received <= 0) {
      // A closed or missing back channel answers at once; do not spin on it.
      finishPass(kUsbReadInterval);
      continue;
    }
    int continuation = 1;
    int replyLength = 0;
    if (!ValidateReceivedResponse(readBuffer, validBuffer, static_cast<int>(received), &replyLength,
                                  &continuation)) {
      finishPass(kUsbPartialReplyPass);
      continue;
    }
    PSSDALERTINFO* table = nullptr;
    int count = 0;
    if (GetExtAlertInformation(validBuffer, replyLength, &table, &count) == 0) {
      const bool isError = firstAlertIsError(table, count);
      if (isError && table[0].detailCount > 0) {
        std::fputs("\nInside GetExtAlerts in hdc\n", stderr);
        std::fputs(warningLine("\nWARNING: ", table[0].details[0].text).c_str(), stderr);
      }
      reportPrinterState(printerState, table, count, isError);
    }
    FreeExtAlertInformation(table, count);
    pauseUnlessStopped(usbReadParams, kPauseAfterReply);
    std::memset(validBuffer, 0, sizeof(validBuffer));
  }
  clearPrinterState(printerState);
}

namespace {

// Waits up to the receive time-out for a datagram; false when none came or the thread is being
// stopped, so that the end of a job does not wait out a receive.
bool datagramArrives(int socketHandle) {
  const auto deadline = std::chrono::steady_clock::now() + seconds(kReceiveTimeoutSeconds);
  bool arrived = false;
  waitUntil(
      [&] {
        pollfd socket{socketHandle, POLLIN, 0};
        arrived = poll(&socket, 1, 0) > 0 && (socket.revents & POLLIN);
        return arrived || std::chrono::steady_clock::now() >= deadline;
      },
      [] { return keepRunning(npaNetworkThreadParams); });
  return arrived;
}

// Receives one datagram once it has arrived; its length, or 0 when none came.
// One line per job, once the first status request has gone unanswered for a whole receive
// time-out: otherwise the only sign of a printer that does not talk on its status port is that
// no alert ever shows.
void reportNoReply(const char* printerAddress) {
  std::fprintf(stderr, "DEBUG: Printer alerts are unavailable for this job: no reply from %s:%u\n",
               printerAddress, npaStatusPort());
}

int receiveDatagram(int socketHandle, uint8_t* datagram) {
  if (!datagramArrives(socketHandle)) return 0;
  return ReadNpaNetworkResponse(socketHandle, datagram, kNetworkReceiveSize);
}

// Receives the datagrams of one reply into validBuffer; true when a complete reply came.
bool receiveReply(int socketHandle, uint8_t* datagram, int* replyLength) {
  bool replied = false;
  int continuation = 1;
  *replyLength = 0;
  while (continuation == 1 && keepRunning(npaNetworkThreadParams)) {
    const int received = receiveDatagram(socketHandle, datagram);
    if (received <= 0) {
      continuation = -1;
    } else if (received >= static_cast<int>(NPA_REPLY_HEADER_LENGTH) && isAckIDValid(datagram)) {
      replied = ValidateReceivedResponse(datagram + NPA_REPLY_HEADER_LENGTH, validBuffer,
                                         received - static_cast<int>(NPA_REPLY_HEADER_LENGTH),
                                         replyLength, &continuation);
    }
  }
  return replied;
}

// Writes the alerts of an error reply, the whole list five times.
void reportNetworkAlerts(const PSSDALERTINFO* table, int count) {
  for (int repeat = 0; repeat < kNetworkWarningRepeats; ++repeat)
    for (int i = 0; i < count; ++i)
      if (table[i].detailCount > 0)
        std::fputs(warningLine("WARNING: ", table[i].details[0].text).c_str(), stderr);
}

// One name lookup, shared by the status thread and the lookup thread: whichever ends last
// releases it, so the status thread can leave a lookup that is still waiting for its resolver.
struct NameLookup {
  std::string name;
  std::string address;  // the first IPv4 address; empty when there is none
  std::string failure;  // why there is none
  std::atomic<bool> done{false};
};

void lookUpIpv4Address(const std::shared_ptr<NameLookup>& lookup) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(lookup->name.c_str(), nullptr, &hints, &found);
  if (result == 0 && found != nullptr) {
    char text[INET_ADDRSTRLEN] = "";
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    if (inet_ntop(AF_INET, &ipv4->sin_addr, text, sizeof text)) lookup->address = text;
  } else {
    lookup->failure = result == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(result);
  }
  if (found != nullptr) freeaddrinfo(found);
  lookup->done.store(true, std::memory_order_release);
}

// The dotted IPv4 address of the printer named `hostName` (a port after a colon is left out),
// looked up in a thread of its own so that the end of the job never waits for a slow resolver.
// Empty, with one "DEBUG: " line saying why alerts are off, when the name has no IPv4 address
// or the job ends first.
std::string resolvePrinterAddress(const char* hostName) {
  auto lookup = std::make_shared<NameLookup>();
  lookup->name = std::string(hostName, std::strcspn(hostName, ":"));
  try {
    std::thread(lookUpIpv4Address, lookup).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "DEBUG: Printer alerts are off: cannot look up %s: %s\n",
                 lookup->name.c_str(), e.what());
    return "";
  }
  if (!waitUntil([&lookup] { return lookup->done.load(std::memory_order_acquire); },
                 [] { return keepRunning(npaNetworkThreadParams); })) {
    std::fprintf(stderr,
                 "DEBUG: Printer alerts are off: %s did not answer for it before the job ended\n",
                 lookup->name.c_str());
    return "";
  }
  if (lookup->address.empty()) {
    std::fprintf(stderr, "DEBUG: Printer alerts are off: %s has no IPv4 address (%s)\n",
                 lookup->name.c_str(), lookup->failure.c_str());
    return "";
  }
  std::fprintf(stderr, "DEBUG: Printer alerts: asking %s at %s on UDP port %u\n",
               lookup->name.c_str(), lookup->address.c_str(), npaStatusPort());
  return lookup->address;
}

}  // namespace

void npa_network_thread(const char* printerAddress) {
  uint8_t registerDatagram[NPAT_HEADER_LENGTH + NPA_COMMAND_REGLANGID_LENGTH];
  uint8_t unregisterDatagram[NPAT_HEADER_LENGTH + NPA_COMMAND_UNREGLANGID_LENGTH];
  uint8_t queryDatagram[NPAT_HEADER_LENGTH + NPA_DEVCOMMAND_EXT_ERRORS_LENGTH];
  const int registerLength =
      AssembleNPACommand(NPA_COMMAND_REGLANGID, registerDatagram, NPA_COMMAND_REGLANGID_LENGTH);
  const int unregisterLength = AssembleNPACommand(NPA_COMMAND_UNREGLANGID, unregisterDatagram,
                                                  NPA_COMMAND_UNREGLANGID_LENGTH);
  const int queryLength = AssembleNPACommand(NPA_DEVCOMMAND_EXT_ERRORS, queryDatagram,
                                             NPA_DEVCOMMAND_EXT_ERRORS_LENGTH);
  if (!printerAddress) return;
  // A host name is asked for by its address; a dotted address is taken as it is written.
  std::string resolved;
  if (isPrinterHostName(printerAddress)) {
    resolved = resolvePrinterAddress(printerAddress);
    if (resolved.empty()) return;
    printerAddress = resolved.c_str();
  } else if (std::strlen(printerAddress) < kMinimumAddressLength) {
    return;
  }

  int socketHandle = -1;
  int connection = -1;
  bool printerAnswered = false;
  bool noReplyReported = false;
  static uint8_t datagram[kNetworkReceiveSize];
  PrinterState printerState;
  while (keepRunning(npaNetworkThreadParams)) {
    if (connection < 0) {
      connection = InitializeNpaNetworkConnection(printerAddress, &socketHandle);
      if (connection < 0) {
        pauseUnlessStopped(npaNetworkThreadParams, kPauseAfterFailedConnection);
        continue;
      }
      const int sent = SendNpaNetworkCommand(socketHandle, registerDatagram, registerLength);
      std::fprintf(stderr, "Sent register command with return status %d", sent);
      if (sent < registerLength) {
        CloseNpaNetworkConnection(&socketHandle);
        connection = -1;
        // A send that fails at once would fail again at once: wait as after a failed connect.
        pauseUnlessStopped(npaNetworkThreadParams, kPauseAfterFailedConnection);
        continue;
      }
    }
    SendNpaNetworkCommand(socketHandle, queryDatagram, queryLength);
    // The first datagram only acknowledges the request.
    if (receiveDatagram(socketHandle, datagram) <= 0) {
      if (!printerAnswered && !noReplyReported) reportNoReply(printerAddress);
      noReplyReported = true;
      pauseUnlessStopped(npaNetworkThreadParams, kPauseAfterReply);
      continue;
    }
    printerAnswered = true;
    int replyLength = 0;
    if (!receiveReply(socketHandle, datagram, &replyLength)) {
      pauseUnlessStopped(npaNetworkThreadParams, kPauseAfterReply);
      continue;
    }
    PSSDALERTINFO* table = nullptr;
    int count = 0;
    if (GetExtAlertInformation(validBuffer, replyLength, &table, &count) == 0) {
      const bool isError = firstAlertIsError(table, count);
      if (isError) reportNetworkAlerts(table, count);
      reportPrinterState(printerState, table, count, isError);
    }
    FreeExtAlertInformation(table, count);
    std::memset(validBuffer, 0, sizeof(validBuffer));
    pauseUnlessStopped(npaNetworkThreadParams, kPauseAfterReply);
  }
  clearPrinterState(printerState);
  if (connection >= 0) {
    const int sent = SendNpaNetworkCommand(socketHandle, unregisterDatagram, unregisterLength);
    std::fprintf(stderr, "Sent unregister command with return status %d", sent);
    CloseNpaNetworkConnection(&socketHandle);
  }
}
