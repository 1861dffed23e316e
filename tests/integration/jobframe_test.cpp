// SPDX-License-Identifier: Apache-2.0
// The frame of every job: arguments, connection types, the status requests on USB, the PJL
// header and trailer and the PCL XL session around the pages.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/support/filterrun.h"
#include "tests/support/npasim.h"

namespace {

const std::string kUEL = "\x1b%-12345X";

const std::string kUsbStatusRequests = std::string(
    "\xA5\x00\x10\x80\xA4\x5B\xA4\x5B\x10\xEF\xA4\x5B\x11\xEE\x00\xFF\x13\xEC\x2E"  // sniff
    "\xA5\x00\x0F\x50\xE0\x73\x07\x08\x00\x00\x01\x00\x00\x00\x00\x00\x01\x00"      // register
    "\xA5\x00\x10\x80\xA4\x5B\xA4\x5B\x10\xEF\xA4\x5B\x11\xEE\x00\xFF\x13\xEC\x2E"  // sniff
    "\xA5\x00\x0D\x50\xE0\x73\x03\x08\x00\x00\x01\x00\x00\x00\x00\x00",             // alert query
    72);

// Everything after the PJL header of a job without pages, at the resolution a job without a PPD
// gets, 600 dpi.
const char kSessionBytes[] =
    "\xD1\x58\x02\x58\x02\xF8\x89"  // UnitsPerMeasure (600, 600)
    "\xC0\x00\xF8\x86"              // Measure eInch
    "\xC0\x03\xF8\x8F"              // ErrorReport eBackChAndErrPage
    "\x41"                          // BeginSession
    "\xC0\x00\xF8\x88"              // SourceType eDefaultDataSource
    "\xC0\x01\xF8\x82"              // DataOrg eBinaryLowByteFirst
    "\x48"                          // OpenDataSource
    "\xC8\xC0\x17"
    "Morvane Enhanced XL=1.2"
    "\xF8\x81\x47"  // the vendor comment
    "\x49\x42";     // CloseDataSource, EndSession
const std::string kEmptySession = std::string(kSessionBytes, sizeof kSessionBytes - 1) + kUEL +
                                  "@PJL EOJ\n@PJL LPORTROTATE\n" + kUEL;

// The PJL header of a job with no PPD, no options and no page: Letter in grey at 600 dpi. Its
// imaging box equals its page size, which makes the page edge-to-edge.
const std::string kDefaultHeaderPattern =
    "\x1b%-12345X@PJL JOB\n"
    "@PJL SET STRINGCODESET=UTF8\n"
    "@PJL SET FDATETIME=[0-9]+\\.[0-9]{6}\n"
    "@PJL COMMENT KAVRO Contone Raster Driver\n"
    "@PJL SET JOBNAME=\"report\"\n"
    "@PJL LJOBINFO HOSTID=\"alice\"\n"
    "@PJL SET LCOLORMODEL=BLACK\n"
    "@PJL SET LCTPREFERENCE=IMAGE\n"
    "@PJL SET LIMAGEBRIGHTNESS=0\n"
    "@PJL SET PRINTQUALITY=NORMAL\n"
    "@PJL SET DUPLEX=OFF\n"
    "@PJL SET LCOLLATION=OFF\n"
    "@PJL SET RESOLUTION=600\n"
    "@PJL SET LPAGEMODE=EDGETOEDGE\n"
    "@PJL SET LIMAGECONTRAST=0\n"
    "@PJL SET LMULTIPAGEPRINT=OFF\n"
    "@PJL ENTER LANGUAGE=PCLXL\n";

// An empty job through the test converter (it writes a raster stream without pages); with a
// `statusPort` the tests' build of the filter asks the printer on it.
FilterRun emptyJob(const std::string& uri, const std::vector<std::string>& args = jobArgs(),
                   uint16_t statusPort = 0) {
  TempDir dir;
  FilterCall call;
  call.args = args;
  call.env = {{"CUPS_SERVERBIN", fakeServerBin(dir)}, {"FAKE_PAGES", "0"}};
  if (!uri.empty()) call.env["DEVICE_URI"] = uri;
  call.input = kPdfWithoutPages;
  if (statusPort != 0) askStatusAt(call, statusPort);
  return runFilter(call);
}

// Splits a job stream into status requests, PJL header, PCL XL stream header line and the rest.
struct Parts {
  std::string requests, pjl, xlHeader, rest;
};

Parts split(const std::string& out) {
  Parts p;
  const size_t pjlStart = out.find(kUEL + "@PJL JOB");
  const std::string enter = "@PJL ENTER LANGUAGE=PCLXL\n";
  const size_t pjlEnd = out.find(enter);
  if (pjlStart == std::string::npos || pjlEnd == std::string::npos) return p;
  p.requests = out.substr(0, pjlStart);
  p.pjl = out.substr(pjlStart, pjlEnd + enter.size() - pjlStart);
  const size_t xlEnd = out.find('\n', pjlEnd + enter.size());
  p.xlHeader = out.substr(pjlEnd + enter.size(), xlEnd + 1 - pjlEnd - enter.size());
  p.rest = out.substr(xlEnd + 1);
  return p;
}

TEST(JobFrame, WrongArgumentCountGivesOnlyTheUsageLine) {
  for (size_t count : {4u, 7u}) {
    std::vector<std::string> args;
    for (size_t i = 0; i < count; i++) args.push_back(std::to_string(i));
    FilterCall call;
    call.args = args;
    const FilterRun run = runFilter(call);
    EXPECT_EQ(run.status, 1) << count;
    EXPECT_TRUE(run.out.empty()) << count;
    EXPECT_EQ(run.err, "DEBUG: START MAIN\nDEBUG: Usage: " + std::string(QP_FILTER_PATH) +
                           " job user title copies options [filename]\n")
        << count;
  }
}

TEST(JobFrame, UsbJobIsFramedByteForByte) {
  const FilterRun run = emptyJob("usb://Kavro/Contone?serial=1");
  ASSERT_EQ(run.status, 0) << run.err;
  const Parts p = split(run.out);
  EXPECT_EQ(p.requests, kUsbStatusRequests);
  EXPECT_TRUE(std::regex_match(p.pjl, std::regex(kDefaultHeaderPattern))) << p.pjl;
  EXPECT_EQ(p.xlHeader.rfind(") HP-PCL XL;2;1;", 0), 0u) << p.xlHeader;
  EXPECT_EQ(p.rest, kEmptySession);
  EXPECT_NE(run.err.find("DEBUG: END MAIN\nDEBUG: IS terminated 0\n"), std::string::npos)
      << run.err;
}

TEST(JobFrame, NetworkJobsCarryNoStatusRequests) {
  // The first URI starts the network status thread, which asks a printer that does not answer.
  NpaSimulator printer;
  NpaSimOptions silent;
  silent.silent = true;
  silent.port = kOwnNpaPort;
  ASSERT_TRUE(printer.start(silent));
  for (const char* uri : {"socket://127.0.0.1:9100", "ipp://printhost/ipp/print",
                          "lpd://printhost/queue", "dnssd://Kavro._ipp._tcp.local/", ""}) {
    const FilterRun run = emptyJob(uri, jobArgs(), printer.port());
    ASSERT_EQ(run.status, 0) << uri << run.err;
    const Parts p = split(run.out);
    EXPECT_EQ(p.requests, "") << uri;
    EXPECT_TRUE(std::regex_match(p.pjl, std::regex(kDefaultHeaderPattern))) << uri;
    EXPECT_EQ(p.rest, kEmptySession) << uri;
  }
}

TEST(JobFrame, JobValuesCannotBreakOutOfTheirPjlLines) {
  std::vector<std::string> args = jobArgs();
  args[1] = "eve\"\n@PJL SET DUPLEX=ON";
  args[2] = "q3\r\nreport\"x";
  const FilterRun run = emptyJob("socket://printer.test", args);
  ASSERT_EQ(run.status, 0) << run.err;
  const Parts p = split(run.out);
  EXPECT_NE(p.pjl.find("@PJL SET JOBNAME=\"q3reportx\"\n"), std::string::npos) << p.pjl;
  EXPECT_NE(p.pjl.find("@PJL LJOBINFO HOSTID=\"eve@PJL SET DUPLEX=ON\"\n"), std::string::npos);
  EXPECT_EQ(p.pjl.find("\n@PJL SET DUPLEX=ON"), std::string::npos);
}

// A converter that cannot start is a failed job, but the printer still gets a closed job.
TEST(JobFrame, ConverterThatCannotStartStillGivesAFramedJob) {
  TempDir dir;  // no filter/pdftoraster inside
  FilterCall call;
  call.args = jobArgs();
  call.env = {{"CUPS_SERVERBIN", dir.path()}, {"DEVICE_URI", "socket://printer.test"}};
  call.input = "%PDF-1.4\n";
  const FilterRun run = runFilter(call);
  EXPECT_EQ(run.status, ENOENT);
  EXPECT_NE(run.err.find("\nERROR: Unable to exec pdftoraster!: No such file or directory\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(split(run.out).rest, kEmptySession);
}

}  // namespace
