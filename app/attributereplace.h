// SPDX-License-Identifier: Apache-2.0
// Driver attributes that take the place of attributes PAPPL 1.3 makes itself and offers no way
// to change (its printer-id of a printer added while the server runs, its media-col-database,
// job-creation-attributes-supported, mopria-certified).
#pragma once

#include <cups/ipp.h>

// Marks `attrs` as replacing: copied into a printer's attributes (and from there into a
// response), each of its attributes takes the place of the attribute of that name, and one
// added by `addRemoval` removes it.
void markReplacing(ipp_t* attrs);
// An entry of replacing attributes that removes the attribute `name`.
void addRemoval(ipp_t* attrs, const char* name);

// What ippCopyAttributes does with replacing attributes; the same as libcups for others.
int copyReplacing(ipp_t* to, ipp_t* from, int quickcopy, ipp_copycb_t cb, void* context);
