// SPDX-License-Identifier: Apache-2.0
// The largest document a client may send the server to be spooled. A request whose document
// passes the limit is refused with client-error-request-entity-too-large as soon as it does
// (at once when its Content-Length says so), before it is spooled whole; so is one that would
// leave the spool's file system with less than a twentieth of it free. PWG and Apple raster
// documents are printed as they arrive, never spooled, and have no limit.
#pragma once

#include <cstdint>
#include <string>

// The limit for the requests this server receives from now on; 0: none.
void setDocumentSizeLimit(uint64_t bytes, const std::string& spoolDirectory);

// The size in a setting: a number of bytes, with k, m or g for KiB, MiB or GiB; false when it
// is none.
bool parseSize(const char* text, uint64_t* bytes);
