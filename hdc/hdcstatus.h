// SPDX-License-Identifier: Apache-2.0
// The status threads: while a job prints, one of them asks the printer for its alerts (over the
// USB back channel or with NPA datagrams on UDP port 9300) and reports error alerts to the
// spooler as "WARNING: " lines on standard error, and the conditions they stand for as
// "STATE: " lines (hdc/printerstate.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

// One record per thread kind: the thread works while `running` is set.
struct StatusThreadParams {
  std::atomic<uint8_t> running{0};
  std::thread thread;
};

extern StatusThreadParams usbReadParams;
extern StatusThreadParams npaNetworkThreadParams;

inline constexpr uint16_t NPA_STATUS_PORT = 9300;
// The port the network status thread asks: NPA_STATUS_PORT. Defined alone in hdc/npaport.cpp,
// so that the tests' own build of the filter can link a definition of its own in its place
// (tests/tools/npatestport.cpp); the installed filter has no way to ask another port.
uint16_t npaStatusPort();

// Starts the USB back-channel reader (once; a running reader is left alone).
void StartUsbReadThread();
// Stops the USB reader and waits for it; returns at once when none runs.
void StopUsbReadThread();
// Starts the network status thread for the printer at `address` (copied): a dotted IPv4 address,
// or a host name that the thread looks up.
void StartNpaNetworkThread(const char* address);
// Stops the network status thread and waits for it; returns at once when none runs.
void StopNpaNetworkThread();

// Opens a UDP socket to `address` port npaStatusPort() with a 2 s receive time-out into
// `socketHandle`; 0, or -1 (no socket left open) on failure.
int InitializeNpaNetworkConnection(const char* address, int* socketHandle);
// Sends one datagram; the bytes sent, or -1 (nothing sent for absent or empty bytes).
int SendNpaNetworkCommand(int socketHandle, const uint8_t* bytes, size_t length);
// Clears `buffer` and receives one datagram into it; the bytes received, or -1 for a buffer that
// is absent or shorter than 540 bytes.
int ReadNpaNetworkResponse(int socketHandle, uint8_t* buffer, size_t length);
// True when `address` names the printer by host name (it has a letter), not by its dotted address.
bool isPrinterHostName(const char* address);
// Closes the socket, if any, and marks the handle as holding none.
void CloseNpaNetworkConnection(int* socketHandle);

// Body of the USB reader thread.
void usb_read_thread();
// Body of the network status thread.
void npa_network_thread(const char* printerAddress);
