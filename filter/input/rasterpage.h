// SPDX-License-Identifier: Apache-2.0
// Page headers from the converter: each one is read, checked against what the filter can code and
// the printer's fields can carry, and refused with an "ERROR: " line naming what is wrong.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include <cstdint>

#include "settings/jobsettings.h"

enum class PageHeaderRead {
  Page,     // a page the filter prints
  End,      // the raster stream has no further page
  Refused,  // a page the filter cannot print, or a damaged stream; the job ends here
};

// The largest medium the printer takes, in points, and so the largest page at any resolution.
struct PrinterMediaLimits {
  double widthPoints;
  double lengthPoints;
};

// The limits of a PPD: its largest listed size in each direction and its custom size maximum;
// without a PPD the default maximum medium, 612 x 1008 points.
PrinterMediaLimits mediaLimitsOf(ppd_file_t* ppd);
// Sets the limits every page is checked against.
void setPrinterMediaLimits(const PrinterMediaLimits& limits);

// Reads the next page header into `header` and checks it. `firstPage` is null for the job's first
// page and the first page's header for every later one: a later page must have the first page's
// colour space, bit depth and resolution, since it is laid into the first page's band layout.
// The header's text fields are terminated. A stream that breaks off inside a header, or a header
// libcups refuses, is refused with an "ERROR: " line as well.
PageHeaderRead readPageHeader(cups_raster_t* raster, cups_page_header2_t* header,
                              const cups_page_header2_t* firstPage);
// The same for a header that was read elsewhere (`read` false: the stream has no further page).
PageHeaderRead acceptPageHeader(bool read, cups_page_header2_t* header,
                                const cups_page_header2_t* firstPage);
// Checks a page header already read; the same checks as readPageHeader. `pageNumber` names the
// page in the message.
bool pageHeaderIsPrintable(cups_page_header2_t* header, const cups_page_header2_t* firstPage,
                           int pageNumber);

// A custom size is printed at the line width the job settings give it; that width must fit the
// printer's fields as well. Refuses the first page with an "ERROR: " line otherwise.
bool customLayoutFits(const JobSetting& settings);

// A custom size asked for in the options ("Custom.WIDTHxLENGTH" in PageSize or a media option,
// in points or with a unit: in, ft, cm, mm, m) must be a size of the printer's media: positive
// numbers up to the largest medium. Refuses the job with an "ERROR: " line otherwise.
bool customSizeIsPrintable(const char* options);

// The raster of the page being read ended after `rowsRead` of its `rows` rows: the page is cut
// short, and the job fails with an "ERROR: " line (unless a cancel stopped the converter).
void pageRasterEnded(uint32_t rowsRead, uint32_t rows);

// Forgets the pages of an earlier job read in the same process.
void resetPageHeaderChecks();
// True once a page has been refused in this job.
bool pageWasRefused();
// What the last readPageHeader call gave.
PageHeaderRead lastPageHeaderRead();
// The pages accepted so far.
int printedPages();

// The page header the job would have had according to the printer's PPD and the options, for a
// job that yields no page: its job header and session then carry the printer's values. Without a
// PPD (null): Letter at 600 dpi in 8-bit grey.
void describeJobWithoutPage(cups_page_header2_t* header, const char* options, ppd_file_t* ppd);
