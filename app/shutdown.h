// SPDX-License-Identifier: Apache-2.0
// The server's end, on SIGTERM or `shutdown`: PAPPL ends its main loop once no job is being
// processed, and waits up to a minute for that. Here the jobs being printed are cancelled at
// once (queued jobs stay for the next start), and a server whose jobs still do not end within
// a few seconds (a printer that takes no data, a document stuck in decoding) ends anyway, with
// its filters killed and its state saved.
#pragma once

#include <pappl/pappl.h>

// Called every second from the main loop, first in its first turn: the SIGTERM watch installed
// then must be in place before any job runs.
void watchShutdown(pappl_system_t* system, const char* statePath);
