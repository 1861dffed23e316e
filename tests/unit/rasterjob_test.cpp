// SPDX-License-Identifier: Apache-2.0
// The raster side of a job run in process, as the raster fuzz target runs it: the stream the
// filter program writes for the same document, copies and refusals as closed jobs with the
// program's status, nothing that ends the process, and a second job in the same process printed
// exactly like the first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/filterrun.h"
#include "tests/support/pagecheck.h"
#include "tests/support/rasterjobrun.h"
#include "tests/support/streambytes.h"

namespace {

struct PageSpec {
  bool color = false;
  uint32_t bitsPerColor = 8;
  bool duplex = false;
};

ssize_t appendBytes(void* context, unsigned char* buffer, size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<char*>(buffer), length);
  return static_cast<ssize_t>(length);
}

// A raster stream of 64 x 40 pages at 300 dpi, each page a different shade.
std::string rasterStream(const std::vector<PageSpec>& pages) {
  std::string bytes;
  cups_raster_t* raster = cupsRasterOpenIO(appendBytes, &bytes, CUPS_RASTER_WRITE_COMPRESSED);
  int number = 0;
  for (const PageSpec& page : pages) {
    cups_page_header2_t h;
    std::memset(&h, 0, sizeof h);
    h.HWResolution[0] = h.HWResolution[1] = 300;
    h.cupsWidth = 64;
    h.cupsHeight = 40;
    h.PageSize[0] = h.PageSize[1] = 64 * 72 / 300;
    h.cupsBitsPerColor = page.bitsPerColor;
    h.cupsBitsPerPixel = page.bitsPerColor * (page.color ? 3 : 1);
    h.cupsBytesPerLine = 64 * h.cupsBitsPerPixel / 8;
    h.cupsColorSpace = page.color ? CUPS_CSPACE_RGB : CUPS_CSPACE_W;
    h.Duplex = page.duplex ? CUPS_TRUE : CUPS_FALSE;
    h.NumCopies = 1;
    cupsRasterWriteHeader2(raster, &h);
    const std::vector<uint8_t> row(h.cupsBytesPerLine, static_cast<uint8_t>(40 + 50 * number++));
    for (uint32_t y = 0; y < h.cupsHeight; y++)
      cupsRasterWritePixels(raster, const_cast<uint8_t*>(row.data()), h.cupsBytesPerLine);
  }
  cupsRasterClose(raster);
  return bytes;
}

struct MemoryStream {
  const std::string* bytes;
  size_t offset;
};

ssize_t readMemory(void* context, unsigned char* buffer, size_t length) {
  auto* stream = static_cast<MemoryStream*>(context);
  const size_t n = std::min(length, stream->bytes->size() - stream->offset);
  std::memcpy(buffer, stream->bytes->data() + stream->offset, n);
  stream->offset += n;
  return static_cast<ssize_t>(n);
}

struct Printed {
  int status = -1;
  std::string stream;
};

// Runs the raster side of a job on the stream, with the arguments of jobArgs, and returns what it
// wrote.
Printed print(const std::string& raster, const std::string& copies,
              const std::string& options = "") {
  TempDir dir;
  const std::string path = dir.file("job.prn");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  MemoryStream stream{&raster, 0};
  cups_raster_t* input = cupsRasterOpenIO(readMemory, &stream, CUPS_RASTER_READ);
  const std::vector<std::string> args = jobArgs(copies, options);
  const JobArguments arguments{args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str(),
                               args[4].c_str()};
  Printed printed;
  printed.status = printRasterInProcess(input, arguments, fd);
  if (input) cupsRasterClose(input);
  close(fd);
  printed.stream = readFile(path);
  return printed;
}

struct JobCase {
  const char* name;
  std::vector<PageSpec> pages;
  const char* copies;
  int status;
  size_t pagesSent;
};

void PrintTo(const JobCase& c, std::ostream* os) {
  *os << c.name;
}

class InProcessJob : public testing::TestWithParam<JobCase> {};

TEST_P(InProcessJob, EndsAsAClosedJobWithTheSpoolerJobsStatus) {
  const JobCase& c = GetParam();
  const Printed printed = print(rasterStream(c.pages), c.copies);
  EXPECT_EQ(printed.status, c.status);
  EXPECT_TRUE(endsWithJobTrailer(printed.stream));
  const auto job = decodeJob(printed.stream);
  ASSERT_TRUE(job->ok) << job->error;
  EXPECT_EQ(job->pages.size(), c.pagesSent);
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, InProcessJob,
    testing::Values(
        JobCase{"GreyUncollatedCopies", {{}, {}}, "3", 0, 6},
        // 1 2 1 2 3 W 3
        JobCase{
            "ColorDuplexOddPages", {{true, 8, true}, {true, 8, true}, {true, 8, true}}, "2", 0, 7},
        JobCase{"NoPageAtAll", {}, "1", 0, 0},
        JobCase{"SixteenBitGreyIsRefusedNotPrinted", {{false, 16, false}}, "2", EINVAL, 0}),
    [](const testing::TestParamInfo<JobCase>& info) { return std::string(info.param.name); });

TEST(InProcessJobs, SecondJobInTheSameProcessPrintsLikeTheFirst) {
  const std::string raster = rasterStream({{true, 8, false}, {true, 8, false}});
  const Printed first = print(raster, "2");
  // A refused job in between must leave nothing behind for the next one.
  EXPECT_EQ(print(rasterStream({{false, 16, false}}), "1").status, EINVAL);
  const Printed second = print(raster, "2");
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(second.status, 0);
  const auto a = decodeJob(first.stream);
  const auto b = decodeJob(second.stream);
  ASSERT_TRUE(a->ok && b->ok);
  ASSERT_EQ(a->rendered.size(), 4u);
  ASSERT_EQ(b->rendered.size(), a->rendered.size());
  for (size_t p = 0; p < a->rendered.size(); p++) {
    EXPECT_EQ(b->rendered[p].color, a->rendered[p].color) << "page " << p;
    EXPECT_EQ(b->rendered[p].pixels, a->rendered[p].pixels) << "page " << p;
  }
}

// The program reaches the pages through the same phases: for one raster document, with copies,
// duplex, mirroring and a PPD, it writes the stream of the in-process job byte for byte.
TEST(InProcessJobs, WritesTheStreamOfTheFilterProgram) {
  const std::string raster = rasterStream({{true, 8, true}, {true, 8, true}, {true, 8, true}});
  const std::string ppd = QP_SOURCE_DIR "/ppd/kavro-contone-color.ppd";
  const std::string options = "Collate=false VelMirror=True";
  TempDir dir;
  const std::string document = dir.file("job.ras");
  writeFile(document, raster);
  FilterCall call;
  call.args = jobArgs("2", options);
  call.args.push_back(document);
  call.env = {{"PPD", ppd}};
  const FilterRun program = runFilter(call);
  ASSERT_EQ(program.status, 0) << program.err;

  setenv("PPD", ppd.c_str(), 1);
  const Printed inProcess = print(raster, "2", options);
  unsetenv("PPD");
  ASSERT_EQ(inProcess.status, 0);
  const std::string expected = withFixedClock(program.out);
  const std::string actual = withFixedClock(inProcess.stream);
  const auto job = decodeJob(program.out);
  ASSERT_TRUE(job->ok) << job->error;
  ASSERT_EQ(job->pages.size(), 7u);  // 1 2 1 2 3 W 3
  EXPECT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(actual == expected)
      << "the streams differ first at byte "
      << std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first -
             actual.begin();
}

}  // namespace
