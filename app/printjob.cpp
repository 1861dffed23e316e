// SPDX-License-Identifier: Apache-2.0
#include "app/printjob.h"

#include <cups/ppd.h>

// The PPD API: the models are described by their PPDs, which libcups marks deprecated without
// a replacement for reading them.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <cups/raster.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "app/driver.h"
#include "app/filterprocess.h"
#include "app/ippoptions.h"
#include "app/pagelayout.h"
#include "settings/printerppd.h"

namespace {

struct RasterJob {
  FilterRequest request;  // the filter run, started with the first page printed
  bool collated = true;
  FilterProcess* filter = nullptr;
  cups_raster_t* raster = nullptr;
  cups_page_header2_t pageTemplate;  // the page header pdftoraster would write for these options
  bool failed = false;
  // Collated copies of a raster document: its pages are kept in a spool file while they go to
  // the filter, and the further copies are read back from it at the end.
  int collatedCopies = 1;
  bool twoSided = false;
  std::string spoolPath;
  int spoolFd = -1;
  cups_raster_t* spool = nullptr;
  cups_page_header2_t lastHeader{};
  unsigned pages = 0;
  PageRange range;        // the document pages to print
  bool skipping = false;  // the current page is not among them
  // Where each row and column of the page the filter receives comes from in the document's
  // page: for a full-sheet page the whole page on a borderless size, else its printable area,
  // so that every pixel lands where it was; a page of another size than the sheet scaled and
  // placed as print-scaling says. A column of -1 is white; a row of kWhiteAbove is white and
  // written as soon as the rows before it are, one of kWhiteBelow at the page's end.
  std::vector<int> sourceColumns;
  std::vector<int> sourceRows;
  int firstColumn = -1;  // the columns are the page's from this one on, in a row; else -1
  unsigned nextRow = 0;  // the next row to write
  std::vector<unsigned char> row;
  unsigned pixelBytes = 0;  // of the pages written
  bool toGrey = false;      // colour pages of a monochrome job, written grey
  bool scaling = false;     // pages of another size than the sheet are scaled onto it
  bool borderless = false;  // the sheet is printed whole
  Sheet sheet;              // the sheet, its printable area and the job's print-scaling
};

constexpr int kWhiteAbove = -1;
constexpr int kWhiteBelow = INT_MAX;

// The job's page-ranges (one range, as the printer offers).
PageRange requestedPages(pappl_job_t* job) {
  PageRange range;
  if (ipp_attribute_t* attr = papplJobGetAttribute(job, "page-ranges")) {
    int upper = 0;
    const int lower = ippGetRange(attr, 0, &upper);
    if (lower >= 1 && upper >= lower) range = {lower, upper};
  }
  return range;
}

// True for the raster formats PAPPL streams page by page; it makes no copies of them.
bool isStreamedRaster(pappl_job_t* job) {
  const char* format = papplJobGetFormat(job);
  return format && (!std::strcmp(format, "image/pwg-raster") || !std::strcmp(format, "image/urf"));
}

bool writeHeader(RasterJob& r, cups_page_header2_t& header) {
  if (r.spool && !cupsRasterWriteHeader2(r.spool, &header)) return false;
  r.lastHeader = header;
  ++r.pages;
  return cupsRasterWriteHeader2(r.raster, &header) != 0;
}

// A white page of the size of the last one, the back of a two-sided copy's odd last page.
bool writeWhitePage(RasterJob& r) {
  cups_page_header2_t header = r.lastHeader;
  if (!cupsRasterWriteHeader2(r.raster, &header)) return false;
  std::vector<unsigned char> row(header.cupsBytesPerLine, 255);
  for (unsigned y = 0; y < header.cupsHeight; ++y)
    if (cupsRasterWritePixels(r.raster, row.data(), header.cupsBytesPerLine) !=
        header.cupsBytesPerLine)
      return false;
  return true;
}

// Sends the spooled pages again for each further collated copy.
bool writeFurtherCopies(pappl_job_t* job, RasterJob& r) {
  cupsRasterClose(r.spool);
  r.spool = nullptr;
  for (int copy = 2; copy <= r.collatedCopies && !papplJobIsCanceled(job); ++copy) {
    if (r.twoSided && r.pages % 2 == 1 && !writeWhitePage(r)) return false;
    // The spool file was created for writing only.
    const int fd = open(r.spoolPath.c_str(), O_RDONLY | O_CLOEXEC);
    cups_raster_t* pages = fd >= 0 ? cupsRasterOpen(fd, CUPS_RASTER_READ) : nullptr;
    if (!pages) {
      if (fd >= 0) close(fd);
      return false;
    }
    cups_page_header2_t header;
    std::vector<unsigned char> row;
    bool ok = true;
    while (ok && cupsRasterReadHeader2(pages, &header)) {
      row.resize(header.cupsBytesPerLine);
      ok = cupsRasterWriteHeader2(r.raster, &header) != 0;
      for (unsigned y = 0; ok && y < header.cupsHeight; ++y)
        ok = cupsRasterReadPixels(pages, row.data(), header.cupsBytesPerLine) ==
                 header.cupsBytesPerLine &&
             cupsRasterWritePixels(r.raster, row.data(), header.cupsBytesPerLine) ==
                 header.cupsBytesPerLine;
    }
    cupsRasterClose(pages);
    close(fd);
    if (!ok) return false;
  }
  return true;
}

const ModelCapabilities* jobCapabilities(pappl_job_t* job) {
  return capabilitiesOf(papplPrinterGetDriverName(papplJobGetPrinter(job)));
}

// True when the job names its media source in media-col.
bool namesMediaSource(pappl_job_t* job) {
  ipp_attribute_t* mediaCol = papplJobGetAttribute(job, "media-col");
  ipp_t* col = mediaCol ? ippGetCollection(mediaCol, 0) : nullptr;
  return col && ippFindAttribute(col, "media-source", IPP_TAG_ZERO);
}

std::string jobOptions(pappl_job_t* job, const ModelCapabilities& caps, pappl_pr_options_t options,
                       bool collated) {
  // PAPPL picks a tray holding the size when the job names none; the printer picks better.
  if (!namesMediaSource(job)) snprintf(options.media.source, sizeof options.media.source, "auto");
  ipp_t* defaults = papplPrinterGetDriverAttributes(papplJobGetPrinter(job));
  std::string text = filterOptions(caps, options, defaults, collated);
  ippDelete(defaults);
  return text;
}

// The page header the PPD's PostScript code gives for the options, as pdftoraster makes it.
bool headerFromPpd(const std::string& ppdPath, const std::string& optionsText,
                   cups_page_header2_t* header) {
  const PpdHandle ppd = openPpd(ppdPath.c_str());
  return ppd && pageHeaderFromPpd(ppd.get(), optionsText.c_str(), header);
}

// True when the job names its paper size (media or media-col's size).
bool namesMedia(pappl_job_t* job) {
  if (papplJobGetAttribute(job, "media")) return true;
  ipp_attribute_t* mediaCol = papplJobGetAttribute(job, "media-col");
  ipp_t* col = mediaCol ? ippGetCollection(mediaCol, 0) : nullptr;
  return col && (ippFindAttribute(col, "media-size", IPP_TAG_ZERO) ||
                 ippFindAttribute(col, "media-size-name", IPP_TAG_ZERO));
}

// `media` with a paper size of `width` x `length` points: the standard size of these
// dimensions, else a custom size.
void takePageSize(double width, double length, pappl_media_col_t* media) {
  const int w = static_cast<int>(std::lround(width * 2540.0 / 72.0));
  const int l = static_cast<int>(std::lround(length * 2540.0 / 72.0));
  if (w <= 0 || l <= 0) return;
  pwg_media_t* size = pwgMediaForSize(w, l);
  media->size_width = size ? size->width : w;
  media->size_length = size ? size->length : l;
  if (size)
    snprintf(media->size_name, sizeof media->size_name, "%s", size->pwg);
  else
    pwgFormatSizeName(media->size_name, sizeof media->size_name, "custom", nullptr, w, l, nullptr);
}

// The sheet of a job's media in points, with its margins and the job's print-scaling.
Sheet sheetOf(const pappl_media_col_t& media, pappl_scaling_t scaling) {
  const auto points = [](int hundredths) { return hundredths * 72.0 / 2540.0; };
  Sheet sheet;
  sheet.width = points(media.size_width);
  sheet.length = points(media.size_length);
  sheet.left = points(media.left_margin);
  sheet.bottom = points(media.bottom_margin);
  sheet.right = points(media.right_margin);
  sheet.top = points(media.top_margin);
  switch (scaling) {
    case PAPPL_SCALING_AUTO_FIT:
      sheet.scaling = Scaling::AutoFit;
      break;
    case PAPPL_SCALING_FILL:
      sheet.scaling = Scaling::Fill;
      break;
    case PAPPL_SCALING_FIT:
      sheet.scaling = Scaling::Fit;
      break;
    case PAPPL_SCALING_NONE:
      sheet.scaling = Scaling::None;
      break;
    default:
      sheet.scaling = Scaling::Auto;
  }
  return sheet;
}

bool startRasterJob(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* device) {
  auto* r = new RasterJob;
  papplJobSetData(job, r);
  const ModelCapabilities* caps = jobCapabilities(job);
  if (!caps) return false;
  FilterRequest& request = r->request;
  request.job = job;
  request.device = device;
  request.ppdPath = caps->ppdPath;
  r->collated = wantsCollatedCopies(job);
  // PAPPL lays out the copies of JPEG and PNG documents itself, not those of the raster it
  // streams: the filter makes uncollated copies, the spool file collated ones.
  request.copies = 1;
  r->range = requestedPages(job);
  if (isStreamedRaster(job) && options->copies > 1) {
    if (r->collated) {
      r->collatedCopies = options->copies;
      r->twoSided = options->sides != PAPPL_SIDES_ONE_SIDED;
      char path[1024];
      r->spoolFd = papplCreateTempFile(path, sizeof path, "copies", "ras");
      if (r->spoolFd < 0) {
        papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to create a file for the copies: %s",
                    strerror(errno));
        return false;
      }
      r->spoolPath = path;
      r->spool = cupsRasterOpen(r->spoolFd, CUPS_RASTER_WRITE_COMPRESSED);
    } else {
      request.copies = options->copies;
    }
  }
  request.contentType = "application/vnd.cups-raster";
  return true;
}

// True when a raster page covers its whole sheet, as PWG raster pages and PAPPL's images do.
bool coversTheSheet(const cups_page_header2_t& page) {
  return page.HWResolution[0] && page.HWResolution[1] &&
         page.cupsWidth * 72.0 / page.HWResolution[0] >= page.PageSize[0] - 1 &&
         page.cupsHeight * 72.0 / page.HWResolution[1] >= page.PageSize[1] - 1;
}

// The rows or columns of `count` pixels of the printed area, from `areaStart` on the sheet, of a
// page of `pageCount` pixels placed at `placeStart` with `scale` printed pixels a page pixel.
std::vector<int> sourceIndexes(long areaStart, unsigned count, double placeStart, double scale,
                               unsigned pageCount, int before, int after) {
  std::vector<int> indexes(count);
  for (unsigned i = 0; i < count; ++i) {
    const double at = std::floor((areaStart + i + 0.5 - placeStart) / scale);
    indexes[i] = at < 0 ? before : at >= pageCount ? after : static_cast<int>(at);
  }
  return indexes;
}

// What the filter receives of the pages: a page that does not cover its sheet as it is; a
// full-sheet page whole on a borderless size, else its printable area (the PPD's header
// `bordered`), placed on the sheet as print-scaling says when it is of another size than the
// sheet (or is to fit into the printable area).
void planPage(const cups_page_header2_t& page, const cups_page_header2_t& bordered, bool borderless,
              RasterJob& r) {
  const double dotsX = page.HWResolution[0] / 72.0, dotsY = page.HWResolution[1] / 72.0;
  const bool full = coversTheSheet(page);
  const double pageW = full ? page.cupsWidth / dotsX : 0,
               pageH = full ? page.cupsHeight / dotsY : 0;
  const bool otherSize =
      std::abs(pageW - r.sheet.width) > 1 || std::abs(pageH - r.sheet.length) > 1;
  const bool shrinkToFit = r.sheet.scaling == Scaling::Fit && !borderless;
  const bool placed = full && r.scaling && (otherSize || shrinkToFit);
  // The printed area on the sheet and where the page lands on it, in pixels from the top left.
  long left = 0, top = 0;
  unsigned width = page.cupsWidth, height = page.cupsHeight;
  double placeX = 0, placeY = 0, scale = 1;
  const auto pixels = [](double v) { return std::max(0L, std::lround(v)); };
  if (full && !borderless) {
    left = pixels(bordered.ImagingBoundingBox[0] * dotsX);
    top = pixels((bordered.PageSize[1] - bordered.ImagingBoundingBox[3]) * dotsY);
    width = pixels((bordered.ImagingBoundingBox[2] - bordered.ImagingBoundingBox[0]) * dotsX);
    height = pixels((bordered.ImagingBoundingBox[3] - bordered.ImagingBoundingBox[1]) * dotsY);
  } else if (placed) {
    width = pixels(r.sheet.width * dotsX);
    height = pixels(r.sheet.length * dotsY);
  }
  if (placed) {
    const PagePlace place = placeOnSheet(pageW, pageH, r.sheet);
    placeX = place.left * dotsX;
    placeY = (r.sheet.length - place.bottom - place.height) * dotsY;
    scale = place.width / pageW;
  } else {
    // Unscaled, the page keeps its corner at the sheet's and is cut to its own size.
    width = std::min<unsigned>(width, page.cupsWidth - std::min<unsigned>(left, page.cupsWidth));
    height = std::min<unsigned>(height, page.cupsHeight - std::min<unsigned>(top, page.cupsHeight));
  }
  r.sourceColumns = sourceIndexes(left, width, placeX, scale, page.cupsWidth, -1, -1);
  r.sourceRows =
      sourceIndexes(top, height, placeY, scale, page.cupsHeight, kWhiteAbove, kWhiteBelow);
  r.firstColumn = r.sourceColumns.empty() ? -1 : r.sourceColumns.front();
  for (unsigned x = 0; x < width && r.firstColumn >= 0; ++x)
    if (r.sourceColumns[x] != r.firstColumn + static_cast<int>(x)) r.firstColumn = -1;
}

// Starts the filter with the first page in hand: a raster document whose job names no paper
// size is printed on the size of its own pages; pages that cover their sheet go on its
// borderless size when the printer has one.
bool startRasterFilter(pappl_job_t* job, RasterJob& r, const pappl_pr_options_t& options) {
  const ModelCapabilities* caps = jobCapabilities(job);
  if (!caps) return false;
  pappl_pr_options_t pageOptions = options;
  if (isStreamedRaster(job) && !namesMedia(job))
    takePageSize(options.header.PageSize[0], options.header.PageSize[1], &pageOptions.media);
  // A page of the sheet's own size that covers it goes on the size's borderless choice; a page
  // of another size is placed on the sheet with its margins.
  const auto points = [](int hundredths) { return hundredths * 72.0 / 2540.0; };
  const bool sheetSized =
      std::abs(points(pageOptions.media.size_width) - options.header.PageSize[0]) <= 1 &&
      std::abs(points(pageOptions.media.size_length) - options.header.PageSize[1]) <= 1;
  bool borderless = false;
  if (coversTheSheet(options.header) && sheetSized) {
    pappl_media_col_t sheet = pageOptions.media;
    sheet.left_margin = sheet.right_margin = sheet.top_margin = sheet.bottom_margin = 0;
    borderless = pageSizeChoice(*caps, sheet).ends_with(".FullBleed");
    if (borderless) pageOptions.media = sheet;
  }
  r.request.options = jobOptions(job, *caps, pageOptions, r.collated);
  if (!headerFromPpd(caps->ppdPath, r.request.options, &r.pageTemplate)) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to read the PPD %s.", caps->ppdPath.c_str());
    return false;
  }
  // PAPPL's own image rasters are laid out on the sheet already.
  r.scaling = isStreamedRaster(job);
  r.borderless = borderless;
  // The sheet and its printable area as the PPD gives them for the job's options.
  const cups_page_header2_t& t = r.pageTemplate;
  r.sheet = sheetOf(pageOptions.media, options.print_scaling);
  r.sheet.width = t.PageSize[0];
  r.sheet.length = t.PageSize[1];
  r.sheet.left = t.ImagingBoundingBox[0];
  r.sheet.bottom = t.ImagingBoundingBox[1];
  r.sheet.right = t.PageSize[0] - t.ImagingBoundingBox[2];
  r.sheet.top = t.PageSize[1] - t.ImagingBoundingBox[3];
  r.filter = startFilter(r.request);
  if (!r.filter) return false;
  r.raster = cupsRasterOpen(filterInput(r.filter), CUPS_RASTER_WRITE);
  return r.raster != nullptr;
}

bool startRasterPage(pappl_job_t* job, pappl_pr_options_t* options, pappl_device_t* /*device*/,
                     unsigned page) {
  auto* r = static_cast<RasterJob*>(papplJobGetData(job));
  if (!r) return false;
  r->skipping = static_cast<int>(page) < r->range.first || static_cast<int>(page) > r->range.last;
  if (r->skipping) return true;
  if (!r->filter && !startRasterFilter(job, *r, *options)) return false;
  if (!r->raster) return false;
  const cups_page_header2_t& from = options->header;
  cups_page_header2_t header = r->pageTemplate;
  // print-color-mode=monochrome prints grey whatever the document's pages are.
  const bool colorPages = from.cupsNumColors >= 3;
  const bool color = colorPages && options->print_color_mode != PAPPL_COLOR_MODE_MONOCHROME;
  r->toGrey = colorPages && !color;
  r->pixelBytes = color ? 3 : 1;
  if (from.cupsBytesPerLine != from.cupsWidth * (colorPages ? 3 : 1)) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unexpected raster line of %u bytes.",
                from.cupsBytesPerLine);
    return false;
  }
  planPage(from, r->pageTemplate, r->borderless, *r);
  header.cupsWidth = static_cast<unsigned>(r->sourceColumns.size());
  header.cupsHeight = static_cast<unsigned>(r->sourceRows.size());
  r->nextRow = 0;
  header.HWResolution[0] = from.HWResolution[0];
  header.HWResolution[1] = from.HWResolution[1];
  header.cupsBitsPerColor = 8;
  header.cupsBitsPerPixel = color ? 24 : 8;
  header.cupsNumColors = color ? 3 : 1;
  header.cupsColorOrder = CUPS_ORDER_CHUNKED;
  header.cupsColorSpace = color ? CUPS_CSPACE_RGB : CUPS_CSPACE_W;
  header.cupsBytesPerLine = header.cupsWidth * r->pixelBytes;
  return writeHeader(*r, header);
}

// Writes the page's next row: from `line` (the document page's row `y`), else white.
bool writeRow(pappl_job_t* job, RasterJob& r, const unsigned char* line, int y) {
  const unsigned bytes = r.lastHeader.cupsBytesPerLine;
  const int from = r.sourceRows[r.nextRow++];
  const unsigned char* pixels = nullptr;
  if (from == y && r.firstColumn >= 0 && !r.toGrey) {
    pixels = line + size_t(r.firstColumn) * r.pixelBytes;
  } else {
    r.row.assign(bytes, 255);
    pixels = r.row.data();
    if (from == y && r.toGrey) {
      for (size_t x = 0; x < r.sourceColumns.size(); ++x)
        if (const int column = r.sourceColumns[x]; column >= 0) {
          const unsigned char* rgb = line + size_t(column) * 3;
          r.row[x] =
              static_cast<unsigned char>((rgb[0] * 299 + rgb[1] * 587 + rgb[2] * 114 + 500) / 1000);
        }
    } else if (from == y) {
      for (size_t x = 0; x < r.sourceColumns.size(); ++x)
        if (const int column = r.sourceColumns[x]; column >= 0)
          std::memcpy(&r.row[x * r.pixelBytes], line + size_t(column) * r.pixelBytes, r.pixelBytes);
    }
  }
  // libcups takes the pixels as writable; it does not change them.
  auto* out = const_cast<unsigned char*>(pixels);
  if (r.spool && cupsRasterWritePixels(r.spool, out, bytes) != bytes) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to keep the page for the copies.");
    r.failed = true;
    return false;
  }
  if (cupsRasterWritePixels(r.raster, out, bytes) == bytes) return true;
  // The filter stopped reading (it failed or was cancelled): the job's end tells which.
  if (!r.failed) papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The filter no longer takes pages.");
  r.failed = true;
  return false;
}

bool writeRasterLine(pappl_job_t* job, pappl_pr_options_t* /*options*/, pappl_device_t* /*device*/,
                     unsigned y, const unsigned char* line) {
  auto* r = static_cast<RasterJob*>(papplJobGetData(job));
  if (r->skipping) return true;
  while (r->nextRow < r->sourceRows.size() && r->sourceRows[r->nextRow] <= static_cast<int>(y))
    if (!writeRow(job, *r, line, static_cast<int>(y))) return false;
  return true;
}

// The white rows below a page placed on a larger sheet.
bool endRasterPage(pappl_job_t* job, pappl_pr_options_t*, pappl_device_t*, unsigned) {
  auto* r = static_cast<RasterJob*>(papplJobGetData(job));
  if (!r || r->skipping || r->failed) return true;
  while (r->nextRow < r->sourceRows.size())
    if (!writeRow(job, *r, nullptr, -2)) return false;
  return true;
}

bool endRasterJob(pappl_job_t* job, pappl_pr_options_t* /*options*/, pappl_device_t* /*device*/) {
  auto* r = static_cast<RasterJob*>(papplJobGetData(job));
  if (!r) return false;
  if (r->spool && r->raster && !r->failed && !writeFurtherCopies(job, *r)) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to print the further copies.");
    r->failed = true;
  }
  if (r->spool) cupsRasterClose(r->spool);
  if (r->spoolFd >= 0) {
    close(r->spoolFd);
    unlink(r->spoolPath.c_str());
  }
  if (r->raster) cupsRasterClose(r->raster);
  if (!r->filter && !r->failed)
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "No page of the document is asked for.");
  const bool ok = r->filter && finishFilter(r->filter) && !r->failed;
  papplJobSetData(job, nullptr);
  delete r;
  return ok;
}

}  // namespace

void setRasterCallbacks(pappl_pr_driver_data_t* data) {
  data->rstartjob_cb = startRasterJob;
  data->rstartpage_cb = startRasterPage;
  data->rwriteline_cb = writeRasterLine;
  data->rendpage_cb = endRasterPage;
  data->rendjob_cb = endRasterJob;
}

bool wantsCollatedCopies(pappl_job_t* job) {
  ipp_attribute_t* handling = papplJobGetAttribute(job, "multiple-document-handling");
  const char* value = handling ? ippGetString(handling, 0, nullptr) : nullptr;
  return !value || std::strcmp(value, "separate-documents-uncollated-copies") != 0;
}

bool printPdf(pappl_job_t* job, pappl_device_t* device, void* /*unused*/) {
  const ModelCapabilities* caps = jobCapabilities(job);
  const char* document = papplJobGetFilename(job);
  if (!caps || !document) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "The job has no document or no printer model.");
    return false;
  }
  pappl_pr_options_t* options = papplJobCreatePrintOptions(job, 1, caps->color);
  // A document whose job names no paper size is printed on the size of its first page.
  double width = 0, length = 0;
  if (!namesMedia(job) && paperForDocument(document, *caps, &width, &length))
    takePageSize(width, length, &options->media);
  const bool collated = wantsCollatedCopies(job) && options->copies > 1;
  FilterRequest request;
  request.job = job;
  request.device = device;
  request.ppdPath = caps->ppdPath;
  request.options = jobOptions(job, *caps, *options, collated);
  if (options->orientation_requested >= IPP_ORIENT_LANDSCAPE &&
      options->orientation_requested <= IPP_ORIENT_REVERSE_PORTRAIT)
    request.options += " orientation-requested=" + std::to_string(options->orientation_requested);
  request.documentPath = document;
  request.contentType = "application/pdf";
  request.countPages = true;
  // Uncollated copies are the filter's own. Collated ones are the document printed again for
  // each copy, one filter run a copy, so that neither the server nor the filter ever holds
  // more than one copy, however many are asked for; each copy is a printer job of its own, and
  // starts on a sheet of its own. The pages asked for are picked out and placed on the sheet
  // asked for first.
  const int runs = collated ? options->copies : 1;
  request.copies = collated ? 1 : options->copies;
  request.impressionsPerPage = request.copies;
  DocumentLayout layout;
  layout.range = requestedPages(job);
  layout.sheet = sheetOf(options->media, options->print_scaling);
  // Without orientation-requested pages turn to the sheet, as a spooler's queue turns them.
  layout.orientation = papplJobGetAttribute(job, "orientation-requested")
                           ? orientationFor(options->orientation_requested)
                           : Orientation::Auto;
  papplJobDeletePrintOptions(options);
  const std::string laidOutFile = request.documentPath + ".laid-out.pdf";
  std::string error;
  bool rewritten = false;
  bool needsPassword = false;
  const bool laidOut =
      layOutDocument(request.documentPath, laidOutFile, layout, &rewritten, &error, &needsPassword);
  // The document's objects are freed; give their memory back rather than keep it for good.
  malloc_trim(0);
  if (!laidOut) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR, "Unable to lay out the document: %s", error.c_str());
    // The job's message tells its user why it ends.
    papplJobSetMessage(job, "The document cannot be printed: %s.", error.c_str());
    papplJobSetReasons(job,
                       needsPassword ? PAPPL_JREASON_DOCUMENT_PASSWORD_ERROR
                                     : PAPPL_JREASON_DOCUMENT_UNPRINTABLE_ERROR,
                       PAPPL_JREASON_NONE);
    unlink(laidOutFile.c_str());
    return false;
  }
  if (rewritten) request.documentPath = laidOutFile;
  bool ok = true;
  for (int copy = 1; ok && copy <= runs && !papplJobIsCanceled(job); ++copy) {
    FilterProcess* filter = startFilter(request);
    ok = filter && finishFilter(filter);
  }
  if (rewritten) unlink(laidOutFile.c_str());
  return ok;
}
