// SPDX-License-Identifier: Apache-2.0
// Whether a job on a network connection asks the printer for its alerts.
#pragma once

#include <string>

#include "filter/state/connection.h"

// Why a job on `connection` cannot ask the printer for its alerts; empty when it can: the URI
// names the printer by a dotted IPv4 address or by a host name (which the status thread looks
// up).
std::string whyNoNetworkAlerts(const Connection& connection, const char* deviceUri);

// Starts the network status thread when the job can ask the printer for its alerts; otherwise
// writes one "DEBUG: " line that says printer alerts are off and why.
void startNetworkAlerts(const Connection& connection, const char* deviceUri);
