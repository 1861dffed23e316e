// SPDX-License-Identifier: Apache-2.0
// The document input: a copy of standard input when no file is given, and the spooler's
// pdftoraster running as a child process that writes CUPS raster into a pipe. The converter is
// the filter's own child: it runs in a process group of its own, is waited for at the end of its
// raster and never outlives the filter.
#pragma once

#include <cups/raster.h>

#include <string>
#include <vector>

#include "filter/input/converterplan.h"
#include "filter/input/converterruns.h"
#include "filter/input/documentsplit.h"

// A page region of the document (the region provider fills none in this system).
struct PdfPageRegion {
  int page;
};

// The page-region list, filled by the page-region thread.
extern std::vector<PdfPageRegion> pages;

// Fills `regions` with the document's page regions; 0 on success.
int pdfGetPages(const char* documentPath, std::vector<PdfPageRegion>* regions);
// Number of entries in the page-region list.
int getTotalPDFPages();
// Why the document cannot be read as PDF, as QPDF says; empty when it can be, or when the
// document is raster.
const std::string& documentReadFailure();

// The job's own converter as startConversion started it, and what QPDF read of the document:
// what the page source needs to render later page ranges with further converters.
struct DocumentConversion {
  ConverterLaunch launch;       // how every converter of the job is started
  pid_t converter;              // the job's own converter, rendering the whole document
  bool converterRuns;           // it was started; otherwise its "ERROR: " line has been written
  bool banner;                  // the document is a banner page
  const char* options;          // the job's options argument
  int pages;                    // the document's pages as QPDF counts them
  PageExtent largest;           // its largest page
  ReadDocumentHandle document;  // QPDF's reading when the document can be cut into ranges
};

// Copies the document if needed, starts the job's own converter on it and reads the document
// with QPDF; the removal of the copy and the end of the converter are handed to the job's
// clean-ups. Exits the filter with an ERROR line when a step fails. The converter gets the
// program name and the first five filter arguments, then the document path.
DocumentConversion startConversion(int argc, char** argv);

// Opens the job's own converter's raster stream on standard input; null when the converter could
// not be started.
cups_raster_t* openConversionRaster();

// Gives the job's own converter's raster stream up: standard input becomes /dev/null.
void giveUpConversionRaster();

// Ends the job's own converter: it is waited for and every process of its group ended. `judge` is
// true when its raster was read to the end: then a non-zero exit, a signal or a converter that
// does not end within a few seconds is a failure with an "ERROR: " line. Otherwise the filter
// stopped reading on purpose and ends the converter without judging it.
ConverterEnd finishConversion(bool judge);

// Passes `signal` to every process of the converter's group. Async-signal-safe.
void signalConverter(int signal);

// Removes the temporary copy of the document, if one was made. Async-signal-safe.
void removeTemporaryCopy();
