#include "filter/rasterjob.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/pipeline.h"
#include "filter/pjl.h"
#include "filter/quillpress.h"
#include "hdc/hdc.h"

namespace {

// The output channel of a spooler job.
constexpr uint32_t kOutputBufferSize = 20971520;  // 20 MiB
constexpr uint32_t kFlushThreshold = 5242880;     // 5 MiB
// The printer's page fields are 16 bits wide; its pixel count is 32 bits.
constexpr uint32_t kLargestField = 65535;

// The band width the geometry will give the page (custom sizes use the settings' padded width).
uint32_t bandWidth(const cups_page_header2_t& header, const JobSetting& settings) {
  if (settings.paperSizeType == 3) return static_cast<uint32_t>(std::max(settings.paddedPixW, 0));
  return (header.cupsWidth + 15) & ~15u;
}

// What keeps the first page from being printed, or nullptr when it fits: the formats the coders
// take, sizes the printer's fields and the band ring hold, resolutions the fields carry.
const char* firstPageProblem(const cups_page_header2_t& header, uint32_t pixWid) {
  // The stream may hold any number in the enumeration's field: read it as a number.
  uint32_t space;
  static_assert(sizeof space == sizeof header.cupsColorSpace);
  std::memcpy(&space, &header.cupsColorSpace, sizeof space);
  const bool grey = space == CUPS_CSPACE_W && header.cupsBitsPerPixel == 8;
  const bool rgb =
      (space == CUPS_CSPACE_RGB || space == CUPS_CSPACE_SRGB) && header.cupsBitsPerPixel == 24;
  if (header.cupsBitsPerColor != 8 || !(grey || rgb))
    return "the page is neither 8-bit grey nor 24-bit RGB";
  const uint64_t pixHt = (uint64_t{header.cupsHeight} + 7) & ~uint64_t{7};
  if (header.cupsWidth == 0 || pixWid == 0 || pixWid > kLargestField || header.cupsHeight == 0 ||
      pixHt > kLargestField / 2 || pixWid * pixHt > UINT32_MAX)
    return "the page size does not fit the printer's fields";
  if (header.cupsBytesPerLine < header.cupsWidth * (header.cupsBitsPerPixel / 8))
    return "the page's rows are shorter than its width";
  for (uint32_t resolution : header.HWResolution)
    if (resolution == 0 || resolution > kLargestField)
      return "the page's resolution does not fit the printer's fields";
  return nullptr;
}

// The settings of the job from the page header record.
JobSetting* resolveSettings(const RasterJob& job) {
  auto* settings = static_cast<JobSetting*>(std::calloc(1, sizeof(JobSetting)));
  if (settings) initializeJobSetting(settings, &pageHeader, job.options);
  return settings;
}

void releaseSettings(JobSetting* settings) {
  releaseJobSetting(settings);
  std::free(settings);
}

}  // namespace

int printRaster(cups_raster_t* raster, const RasterJob& job) {
  // The job-wide state a previous job in this process may have left.
  isTerminated.store(0, std::memory_order_relaxed);
  collatedFlag_Prototype = 0;
  uncollatedCopies_Prototype = job.copies;
  std::memset(&pageHeader, 0, sizeof pageHeader);

  bool havePage = cupsRasterReadHeader2(raster, &pageHeader) != 0;
  jobsetting = resolveSettings(job);
  if (!jobsetting) {
    perror("ERROR: Unable to allocate memory!");
    return ENOMEM;
  }
  int status = 0;
  if (havePage) {
    if (const char* problem = firstPageProblem(pageHeader, bandWidth(pageHeader, *jobsetting))) {
      fprintf(stderr, "ERROR: The page cannot be printed: %s\n", problem);
      status = EINVAL;
      havePage = false;
      // The framed empty job describes no page at all.
      releaseSettings(jobsetting);
      std::memset(&pageHeader, 0, sizeof pageHeader);
      jobsetting = resolveSettings(job);
      if (!jobsetting) return ENOMEM;
    }
  }

  PageGeometry geometry{};
  if (havePage) geometry = setUpPageGeometry(&pageHeader, *jobsetting);
  const int previousOutput = hdcContext.outputFd;
  hdcContext.outputFd = job.outputFd;
  hdcInitialize(kOutputBufferSize, kFlushThreshold);
  hdcStartPrintThread(nullptr);
  writePjlJobHeader(*jobsetting, job.title, job.user, false);
  openXLStream(jobsetting->resolution);

  if (havePage) runPageLoop(raster, &geometry, false);

  stopImageThread();
  if (havePage) releasePageGeometry(&geometry);
  releaseSettings(jobsetting);
  jobsetting = nullptr;

  closeXLStream();
  writePjlTrailer();
  hdcWaitUntilEmpty();
  hdcStopPrintThread();
  cbufferFree(&hdcContext.ring);
  hdcContext.outputFd = previousOutput;
  return status != 0 ? status : hdcWriteError();
}
