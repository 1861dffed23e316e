// SPDX-License-Identifier: Apache-2.0
// Printer settings that PAPPL 1.3's own Set-Printer-Attributes cannot set: it refuses
// sides-default, and answers printer-location, printer-organization and
// printer-organizational-unit with success but keeps none of them. The application takes these
// in a Set-Printer-Attributes addressed to the system (system-uri, with the printer's printer-id
// or printer-uri), which PAPPL hands to the application; `modify` sends them that way. They are
// stored as the web pages store them: kept in the state file and shown by Get-Printer-Attributes.
// The same request with device-uri moves the printer to another device.
#pragma once

#include <pappl/pappl.h>

#include <string>

// True for the printer attributes (as sent: "sides-default", "printer-location", ...) that go
// to the system rather than to PAPPL's printer handler.
bool isSystemPrinterSetting(const std::string& attribute);

// PAPPL's operation callback: answers Set-Printer-Attributes for a printer addressed through the
// system with the settings above; false (not handled) for any other request.
bool handleSystemOperation(pappl_client_t* client, void* unused);
