// SPDX-License-Identifier: Apache-2.0
// Documents that are already CUPS raster (from a printer application that renders the pages
// itself) are read as they are, without pdftoraster.
#pragma once

#include <cups/raster.h>

// True when the document is CUPS raster: CONTENT_TYPE is application/vnd.cups-raster, or its
// first four bytes are a raster sync word (read without consuming them: the file argument, or a
// standard input that can be read at an offset).
bool isRasterDocument(int argc, char** argv);

// Opens the raster document on standard input for reading; null when `isRasterDocument` is
// false.
cups_raster_t* openRasterDocument(int argc, char** argv);
