#include "filter/rasterjob.h"

#include <cups/ppd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter/pipeline.h"
#include "filter/pjl.h"
#include "filter/placement.h"
#include "filter/progress.h"
#include "filter/quillpress.h"
#include "filter/rasterpage.h"
#include "hdc/hdc.h"

// The PPD interface is what the spooler gives filters for printer options;
// libcups marks it deprecated without offering a filter-side replacement.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

// The output channel of a spooler job.
constexpr uint32_t kOutputBufferSize = 20971520;  // 20 MiB
constexpr uint32_t kFlushThreshold = 262144;      // 256 KiB

// Pages are checked against the largest medium of the job's PPD (or the default one).
void useMediaLimitsOfPpd() {
  const char* path = getenv("PPD");
  ppd_file_t* ppd = path ? ppdOpenFile(path) : nullptr;
  setPrinterMediaLimits(mediaLimitsOf(ppd));
  if (ppd) ppdClose(ppd);
}

// The settings of the job from the page header record; null when memory is short.
JobSetting* resolveSettings(const RasterJob& job) {
  auto* settings = static_cast<JobSetting*>(std::calloc(1, sizeof(JobSetting)));
  if (settings) initializeJobSetting(settings, &pageHeader, job.options);
  return settings;
}

void releaseSettings() {
  if (jobsetting) releaseJobSetting(jobsetting);
  std::free(jobsetting);
  jobsetting = nullptr;
}

}  // namespace

int printRaster(cups_raster_t* raster, const RasterJob& job) {
  // The job-wide state a previous job in this process may have left.
  isTerminated.store(0, std::memory_order_relaxed);
  collatedFlag_Prototype = 0;
  uncollatedCopies_Prototype = job.copies;
  useMediaLimitsOfPpd();
  resetPageHeaderChecks();
  if (!customSizeIsPrintable(job.options)) return EINVAL;

  std::memset(&pageHeader, 0, sizeof pageHeader);
  const PageHeaderRead first = readPageHeader(raster, &pageHeader, nullptr);
  bool havePage = first == PageHeaderRead::Page;
  bool refused = first == PageHeaderRead::Refused;
  if (havePage) firstPageHeader = pageHeader;
  // Settings come only from a header that passed the checks.
  if (havePage) jobsetting = resolveSettings(job);
  if (jobsetting && havePage && !customLayoutFits(*jobsetting)) {
    releaseSettings();
    havePage = false;
    refused = true;
  }
  // A job without a printable page is still a closed job, described with the printer's values.
  if (!havePage) {
    releaseSettings();
    describeJobWithoutPage(&pageHeader, job.options);
    jobsetting = resolveSettings(job);
  }
  if (!jobsetting) {
    errno = ENOMEM;
    perror("ERROR: Unable to allocate memory!");
    return ENOMEM;
  }

  jobPageOrigin = pageOrigin(*jobsetting, pageHeader);
  PageGeometry geometry{};
  if (havePage) geometry = setUpPageGeometry(&pageHeader, *jobsetting);
  const int previousOutput = hdcContext.outputFd;
  hdcContext.outputFd = job.outputFd;
  if (!hdcInitialize(kOutputBufferSize, kFlushThreshold)) {
    if (havePage) releasePageGeometry(&geometry);
    releaseSettings();
    hdcContext.outputFd = previousOutput;
    return ENOMEM;
  }
  hdcStartPrintThread(nullptr);
  writePjlJobHeader(*jobsetting, job.title, job.user, false);
  openXLStream(jobsetting->resolution);

  if (havePage) runPageLoop(raster, &geometry, false);

  stopImageThread();
  if (havePage) releasePageGeometry(&geometry);
  releaseSettings();
  refused = refused || lastPageHeaderRead() == PageHeaderRead::Refused;

  hdcEndPages();
  closeXLStream();
  writePjlTrailer();
  hdcWaitUntilEmpty();
  if (havePage && !refused && !hdcWriteError()) progressJobEnds(&jobProgress);
  hdcStopPrintThread();
  cbufferFree(&hdcContext.ring);
  hdcContext.outputFd = previousOutput;
  if (hdcWriteError()) return hdcWriteError();
  return refused ? EINVAL : 0;
}
