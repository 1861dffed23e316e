// SPDX-License-Identifier: Apache-2.0
// The printer's NPA status port, in a file of its own: see npaStatusPort() in hdc/hdcstatus.h.
#include "hdc/hdcstatus.h"

uint16_t npaStatusPort() {
  return NPA_STATUS_PORT;
}
