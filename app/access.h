// SPDX-License-Identifier: Apache-2.0
// Who may do what on the server. Anyone who reaches it may print and see the printers; whatever
// adds, deletes, pauses, disables or changes a printer or the system, or touches another user's
// job, and the log, are for administrators: users of the administrators' group (lpadmin by
// default) who authenticate through PAM, and root on the local socket. From another address an
// administrator authenticates only over TLS. The local socket of a root server belongs to root
// and the administrators' group; that of any other user's server to that user alone.
#pragma once

#include <cups/cups.h>
#include <pappl/pappl.h>

#include <string>

struct AccessSettings {
  std::string pamService = "quillpress-app";  // -o auth-service=NAME
  std::string adminGroup = "lpadmin";         // -o admin-group=NAME
};

// The settings of a server's -o options.
AccessSettings accessSettings(int count, cups_option_t* options);

// Makes the system ask administrators for their PAM credentials (HTTP Basic) and sets the
// administrators' group: again once the state is loaded, so that the command line holds over
// a group kept in the state.
void setUpAccess(pappl_system_t* system, const AccessSettings& settings);

// Hands the local socket at `path` to root and the administrators' group (a root server) or to
// its owner alone; false with `why` when it cannot.
bool restrictLocalSocket(const std::string& path, const std::string& adminGroup, std::string* why);

// Makes the file at `path`, when it exists, readable and writable by its owner alone.
void restrictToOwner(const std::string& path);

// True for the device URIs of printers: socket, usb, and the network discovery's dnssd and snmp.
// Otherwise false with a message that says why.
bool isPrinterDevice(const char* deviceUri, std::string* why);

// True when an avahi daemon answers, so that DNS-SD discovery can be asked.
bool dnsSdAvailable();

// Guards a new printer's web pages: its home page's actions (pause, hold new jobs, print a
// test page...) are for administrators as its other forms are, and others see its jobs without
// their names and owners.
void guardPrinterPages(pappl_printer_t* printer);
