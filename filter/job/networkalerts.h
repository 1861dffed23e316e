// Whether a job on a network connection asks the printer for its alerts.
#pragma once

#include "filter/job/connection.h"

// Starts the network status thread when the device URI names the printer by a dotted IPv4
// address or by a host name (which the thread looks up); otherwise writes one "DEBUG: " line
// that says printer alerts are off and why.
void startNetworkAlerts(const Connection& connection, const char* deviceUri);
