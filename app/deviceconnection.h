// SPDX-License-Identifier: Apache-2.0
// The connection of a network printer's device while a job writes to it: how much of the
// stream the printer has not taken yet, and a way to give up a write the printer never takes.
// PAPPL 1.3 writes to a socket device until the printer has taken every byte and offers no way
// to end that wait, so a printer that accepts the connection and never reads would hold a
// cancelled job for ever.
#pragma once

#include <pappl/pappl.h>

// The descriptor of a socket device's connection to the printer at `deviceUri`, or -1 for other
// devices and whenever the descriptor found is not that connection.
int deviceConnection(pappl_device_t* device, const char* deviceUri);

// The bytes written to the connection that the printer has not acknowledged yet, or -1.
long unsentBytes(int connection);

// Ends the connection: a write waiting for the printer fails at once.
void cutConnection(int connection);
