// The document input: a copy of standard input when no file is given, and the spooler's
// pdftoraster running as a child process that writes CUPS raster into a pipe.
#pragma once

#include <cups/raster.h>

#include <string>
#include <vector>

// A page region of the document (the region provider fills none in this system).
struct PdfPageRegion {
  int page;
};

// The page-region list, filled by the page-region thread.
extern std::vector<PdfPageRegion> pages;

// Name of the temporary copy of the document; empty when the document came as a file argument.
extern std::string temporaryFileName;

// Fills `regions` with the document's page regions; 0 on success.
int pdfGetPages(const char* documentPath, std::vector<PdfPageRegion>* regions);
// Number of entries in the page-region list.
int getTotalPDFPages();

// Copies the document if needed, starts the converter on it and opens its raster stream on
// standard input. Exits the filter with an ERROR line when a step fails. The converter gets the
// program name and the first five filter arguments, then the document path.
cups_raster_t* startConversion(int argc, char** argv);

// Removes the temporary copy of the document, if one was made.
void removeTemporaryCopy();
