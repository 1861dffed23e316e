// SPDX-License-Identifier: Apache-2.0
#include "filter/job/rasterjob.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "filter/input/rasterpage.h"
#include "filter/output/bandpool.h"
#include "filter/output/pjl.h"
#include "filter/output/placement.h"
#include "filter/pages/imagethread.h"
#include "filter/pages/pageloop.h"
#include "filter/pages/progress.h"
#include "filter/state/jobstate.h"
#include "hdc/hdc.h"
#include "status/NPAValidator.h"

namespace {

constexpr uint32_t kOutputBufferSize = 20971520;  // 20 MiB
constexpr uint32_t kFlushThreshold = 262144;      // 256 KiB: the printer starts early

// The job settings from the page header record; for a custom size, the line width the size
// gives must fit the printer's fields too.
bool resolveSettings(const char* options, ppd_file_t* ppd) {
  jobsetting = static_cast<JobSetting*>(std::calloc(1, sizeof(JobSetting)));
  if (!jobsetting) {
    perror("ERROR: Unable to allocate memory!");
    exitJob(errno);
  }
  initializeJobSetting(jobsetting, &pageHeader, options, ppd);
  return customLayoutFits(*jobsetting);
}

// The band slots of the job's layout.
void setUpBandSlots(const BandLayout& layout) {
  try {
    setUpBandCoding(layout);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    perror("ERROR: Unable to allocate memory!");
    exitJob(errno);
  }
}

void releaseSettings() {
  releaseJobSetting(jobsetting);
  std::free(jobsetting);
  jobsetting = nullptr;
}

// The status requests that open every USB job: register and alert query, each behind a sniff.
void writeUsbStatusRequests() {
  hdcWrite(USB_SNIFF_COMMAND, USB_SNIFF_COMMAND_LENGTH);
  hdcWrite(NPA_COMMAND_REGLANGID, NPA_COMMAND_REGLANGID_LENGTH);
  hdcWrite(USB_SNIFF_COMMAND, USB_SNIFF_COMMAND_LENGTH);
  hdcWrite(NPA_DEVCOMMAND_EXT_ERRORS, NPA_DEVCOMMAND_EXT_ERRORS_LENGTH);
}

}  // namespace

void prepareJob(JobFrame* frame) {
  const char* options = ticketArg.c_str();
  resetPageHeaderChecks();
  std::memset(&pageHeader, 0, sizeof pageHeader);
  frame->havePage = readNextPageHeader(&frame->pages, &pageHeader, nullptr) == PageHeaderRead::Page;
  if (frame->havePage) firstPageHeader = pageHeader;
  if (frame->havePage && !resolveSettings(options, frame->ppd)) {
    releaseSettings();
    frame->havePage = false;
  }
  // A job without a printable page is still a closed job, described with the printer's values.
  if (!frame->havePage) {
    describeJobWithoutPage(&pageHeader, options, frame->ppd);
    resolveSettings(options, frame->ppd);
  }
  jobPageOrigin = pageOrigin(*jobsetting, pageHeader);
  if (!frame->havePage) return;
  frame->layout = jobBandLayout(&pageHeader, *jobsetting);
  setUpBandSlots(frame->layout);
  beginPages(&frame->pages, frame->layout, jobsetting->mirror == 2);
}

void openJobStream(JobFrame* frame) {
  frame->previousOutputFd = hdcContext.outputFd;
  hdcContext.outputFd = frame->outputFd;
  if (!hdcInitialize(kOutputBufferSize, kFlushThreshold)) exitJob(ENOMEM);
  hdcStartPrintThread(const_cast<char*>(connectivityType));
  handOverTrailerWriter(writePjlTrailer);
  markJobStreamBegun(true);
  if (connectedOverUsb() && implementShowErrorinPrinterProxy) writeUsbStatusRequests();

  writePjlJobHeader(*jobsetting, frame->title, frame->user, frame->bannerPage);
  openXLStream(jobsetting->resolution);
  fprintf(stderr, "res(%dx%d) htwd(%dx%d) xyMar(%dx%d) orientation(%d)\n",
          pageHeader.HWResolution[0], pageHeader.HWResolution[1], pageHeader.cupsHeight,
          pageHeader.cupsWidth,
          static_cast<int>(pageHeader.Margins[0] * pageHeader.HWResolution[0] / 72),
          static_cast<int>(pageHeader.Margins[1] * pageHeader.HWResolution[1] / 72),
          jobsetting->orientation);
}

void printPages(JobFrame* frame, int documentPages) {
  if (frame->havePage) runPageLoop(&frame->pages, frame->bannerPage, documentPages);
  stopImageThread();
  if (frame->havePage) releaseBandCoding();
  releaseSettings();
}

bool rasterReadToEnd(const JobFrame& frame) {
  const bool stoppedEarly = isTerminated.load() || hdcWriteError();
  if (pageWasRefused()) return pageSourceReadToEnd(frame.pages) && !stoppedEarly;
  if (!frame.havePage) return lastPageHeaderRead() == PageHeaderRead::End;
  return !frame.bannerPage && !stoppedEarly;
}

int closeJobStream(JobFrame* frame) {
  hdcEndPages();
  closeXLStream();
  writePjlTrailer();
  hdcWaitUntilEmpty();
  // Printed means every byte of a job that ended well is with the printer.
  if (frame->havePage && !isTerminated.load() && !hdcWriteError() && !pageWasRefused() &&
      !frame->inputFailed)
    progressJobEnds(&jobProgress);
  hdcStopPrintThread();
  markJobStreamBegun(false);  // closed: a failure from here on has nothing left to send
  cbufferFree(&hdcContext.ring);
  hdcContext.outputFd = frame->previousOutputFd;
  if (hdcWriteError()) return hdcWriteError();
  return pageWasRefused() ? EINVAL : 0;
}
