// SPDX-License-Identifier: Apache-2.0
// What phones, laptops and spoolers send the printer application every day, and what its printers
// announce: landscape documents turned onto the paper, monochrome raster printed grey, the state
// of a printer that was offline, attributes that say what the printer does, and collated copies
// read back by the inspector. One server of its own on a localhost port; the printers' devices
// are TCP sinks on 127.0.0.2, where no status simulator listens.
#include <cups/raster.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/app/printerapp.h"
#include "tests/spooler/tcpsink.h"
#include "tests/support/endtoend.h"
#include "tests/support/filterrun.h"
#include "tests/support/pagecheck.h"
#include "tests/support/pdfpages.h"
#include "tests/support/rasterfile.h"
#include "tools/decode/pagesummary.h"

namespace {

using namespace std::chrono_literals;

// Set by AppEnvironment::SetUp before the first test and null until then, so nothing that runs
// during static initialisation may use the helpers below; kCases holds names and function pointers
// for that reason.
PrinterApp* app = nullptr;

// Starts the one server that the checks share, so it is launched once per run and not once per
// check. The checks stay apart by adding printers under names of their own.
class AppEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    app = new PrinterApp(QP_APP_ROOT);
    ASSERT_TRUE(app->start()) << app->error();
  }
  void TearDown() override {
    // Copied while the app is still there, so the list given to endServer holds a string of its
    // own and no reference into the app.
    const std::string root = app->root();
    endServer(app, {root});
  }
};

// Registered by a static initialiser because googletest wants its environments before
// RUN_ALL_TESTS. Googletest owns the object and deletes it; nothing here may.
testing::Environment* const environment = testing::AddGlobalTestEnvironment(new AppEnvironment);

constexpr const char* kColor = "kavro-contone-color";
constexpr const char* kMono = "kavro-contone-mono";

// Give every call a name not used before in this program: printedStream finds a job's bytes by its
// id, which works when the printer is new and its jobs count from 1.
SinkPrinter addPrinter(const std::string& name, const char* driver) {
  return addSinkPrinter(*app, name, driver);
}

// Print-Job of `document` in `format` at 300 dpi with these job attribute lines of ipptool; the
// job id, or -1 when the request failed.
int printJob(const SinkPrinter& printer, const std::string& document, const std::string& format,
             const std::string& jobLines = "") {
  // Named after the printer, so a later job on the same printer overwrites the file; ipptool has
  // finished with it by then. Further attributes in jobLines are separated by a newline and a tab
  // and land in the job group, after printer-resolution.
  const std::string test = app->root() + "/" + printer.name + ".test";
  writeFile(test, R"({
	OPERATION Print-Job
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR language attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR name requesting-user-name alice
	ATTR mimeMediaType document-format )" +
                      format +
                      R"(
	GROUP job-attributes-tag
	ATTR resolution printer-resolution 300dpi
	)" + jobLines +
                      R"(
	FILE $filename
	STATUS successful-ok
	EXPECT job-id OF-TYPE integer
}
)");
  // ipptool fills $filename from -f and $uri from the printer URI argument. The -v matters: it
  // prints the response's attributes, and the job id is read from that output.
  const FilterRun run = app->ipptool({"-tv", "-f", document, app->printerUri(printer.name), test});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  return run.status == 0 ? jobIdFromIpptool(run.out) : -1;
}

// The job's stream as the printer received it, once the job completed; empty otherwise.
std::string printedStream(const SinkPrinter& printer, int job) {
  EXPECT_GT(job, 0);
  // The EXPECT above records the failure but doesn't leave the function, and ASSERT can't be used
  // in a function that returns a value. So a failed submission (-1) returns here, before it
  // becomes a huge index.
  if (job <= 0) return {};
  const int state = app->waitForJob(printer.name, job, kJobTimeout);
  EXPECT_EQ(state, IPP_JSTATE_COMPLETED) << app->log();
  // Job 1 is stream 0, job 4 is stream 3. A check that opened an extra connection to the sink, or
  // sent a job that never reached it, would shift this for later jobs on that printer.
  const size_t before = static_cast<size_t>(job) - 1;  // one connection a job on each printer
  // Job completion and the end of the sink's stream are seen separately, so the stream is awaited
  // as well: for job 3 this waits until three streams are there, then takes index 2.
  if (state != IPP_JSTATE_COMPLETED || !printer.sink->waitForStreams(before + 1, 30s)) return {};
  return printer.sink->streams()[before];
}

// Where a page's black lands on its sheet, in pixels from the sheet's top left corner.
struct InkBox {
  // The defaults mean no ink: width 0 is what quarterOf tests for.
  int left = -1, top = -1, width = 0, height = 0;
};

// Scans the first rendered page for its darkest extent, then adds the page's origin from the
// summary, because the rendered pixels start at that origin and not at the sheet's corner.
InkBox inkOf(const DecodedJob& job) {
  if (!job.ok || job.rendered.empty()) return {};
  const RenderedPage& page = job.rendered[0];
  const PageSummary summary = summarisePage(job.pages[0], 0, false);
  int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1;
  // Colour pages have three samples a pixel and grey ones a single sample. The first sample alone
  // is compared, which is enough for the black artwork used here; a coloured shape could be missed
  // or measured wrongly.
  const size_t channels = page.color ? 3 : 1;
  for (uint32_t y = 0; y < page.height; ++y)
    for (uint32_t x = 0; x < page.width; ++x)
      if (page.pixels[(size_t{y} * page.width + x) * channels] < 128) {
        left = std::min<int>(left, x), right = std::max<int>(right, x);
        top = std::min<int>(top, y), bottom = std::max<int>(bottom, y);
      }
  // No pixel under 128 was found, so left and top still hold INT_MAX, and adding the origin to
  // them could overflow.
  if (right < 0) return {};
  // Both edges are inclusive, hence the + 1: ink from column 83 to 498 is 416 pixels wide.
  return {summary.originX + left, summary.originY + top, right - left + 1, bottom - top + 1};
}

// A one-page PDF of `width` x `height` points with a black box of 200 x 100 points 20 points
// from its top left corner.
std::string cornerBoxPdf(const std::string& name, double width, double height) {
  char content[64];
  // PDF measures y upwards from the bottom edge and the rectangle is given by its lower corner.
  // For a height of 612 that corner is at 492, so the box reaches 592, 20 points below the top.
  snprintf(content, sizeof content, "0 g 20 %g 200 100 re f\n", height - 120);
  const std::string path = app->root() + "/" + name + ".pdf";
  writeFile(path, pdfOfPages(width, height, {content}));
  return path;
}

// Which quarter of the sheet (of `width` x `height` pixels) the centre of the ink is in.
std::string quarterOf(const InkBox& ink, int width, int height) {
  // Tells a blank page from one with ink in the wrong place, since the default box would otherwise
  // count as top left. A centre exactly on the middle line counts as top or left.
  if (ink.width == 0) return "no ink";
  const bool right = ink.left + ink.width / 2 > width / 2;
  const bool below = ink.top + ink.height / 2 > height / 2;
  return std::string(below ? "bottom" : "top") + (right ? " right" : " left");
}

// Letter at 300 dpi.
constexpr int kLetterWidth = 2550, kLetterLength = 3300;

// The job names neither media nor orientation, so both the choice of Letter and the turn are the
// server's own. These checks return void because the ASSERT macros need it.
void landscapePdfWithoutMediaPrintsTurnedOnLetter() {
  const SinkPrinter printer = addPrinter("landscape-pdf", kMono);
  const auto job = decodeJob(printedStream(
      printer, printJob(printer, cornerBoxPdf("landscape", 792, 612), "application/pdf")));
  ASSERT_TRUE(job->ok) << job->error;
  EXPECT_EQ(summarisePage(job->pages[0], 0, false).size, "eLetterPaper (0)");
  // Turned counter-clockwise: the page's top left corner is the sheet's bottom left one.
  const InkBox ink = inkOf(*job);
  // Worked through: the box ends up 20 points (83 pixels) from the left and bottom edges, so its
  // centre is near x 291, y 2800, against middles of 1275 and 1650.
  EXPECT_EQ(quarterOf(ink, kLetterWidth, kLetterLength), "bottom left");
  // The sides are swapped by the turn: 100 points across give 416 pixels in integer arithmetic and
  // 200 points down give 833. The 6 pixels allow for rounding and edge rendering.
  EXPECT_NEAR(ink.width, 100 * 300 / 72, 6);
  EXPECT_NEAR(ink.height, 200 * 300 / 72, 6);
}

// The off-centre box makes the four turns distinguishable, as each moves it to another quarter.
// All four jobs go to one printer, so their streams are picked by job id.
void orientationRequestedTurnsPdfPages() {
  const SinkPrinter printer = addPrinter("orientation-pdf", kMono);
  const std::string portrait = cornerBoxPdf("portrait", 612, 792);
  const struct {
    const char* orientation;
    const char* quarter;
  } cases[] = {{"3", "top left"}, {"4", "bottom left"}, {"5", "top right"}, {"6", "bottom right"}};
  for (const auto& c : cases) {
    const auto job = decodeJob(printedStream(
        printer, printJob(printer, portrait, "application/pdf",
                          std::string("ATTR enum orientation-requested ") + c.orientation)));
    ASSERT_TRUE(job->ok) << c.orientation << job->error;
    EXPECT_EQ(quarterOf(inkOf(*job), kLetterWidth, kLetterLength), c.quarter) << c.orientation;
  }
}

// A landscape photo, black all over, 600 x 400 pixels, made with cjpeg.
std::string blackPhoto() {
  FilterCall call;
  call.program = programPath("cjpeg");
  // A binary PPM on standard input: the header, then three zero bytes for each of the 240,000
  // pixels. The size must match the header or cjpeg runs out of data.
  call.input = "P6 600 400 255\n" + std::string(600 * 400 * 3, '\0');
  const FilterRun run = runFilter(call);
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string path = app->root() + "/landscape.jpg";
  writeFile(path, run.out);
  return path;
}

// Without print-scaling and with auto the result must be the same, so both run through the same
// expectations.
void landscapeJpegIsTurnedToFillTheSheet() {
  const SinkPrinter printer = addPrinter("landscape-jpeg", kMono);
  const std::string photo = blackPhoto();
  for (const char* lines : {"", "ATTR keyword print-scaling auto"}) {
    const auto job =
        decodeJob(printedStream(printer, printJob(printer, photo, "image/jpeg", lines)));
    ASSERT_TRUE(job->ok) << lines << job->error;
    // Turned and fitted: its long side runs down the sheet's length, within the paper.
    const InkBox ink = inkOf(*job);
    EXPECT_GT(ink.height, ink.width) << lines;
    // This separates turned from merely fitted. Turned, 600 x 400 can grow 5.5 times to 3300 x
    // 2200 pixels; upright, the width of 2550 limits it to 1700 high, well below the 2970 asked
    // for here.
    EXPECT_GT(ink.height, kLetterLength * 9 / 10) << lines;
    EXPECT_LE(ink.top + ink.height, kLetterLength) << lines;
  }
}

// A colour raster page (sRGB, mid-red all over) of Letter at 300 dpi in `mode`.
std::string colourRaster(const std::string& name, cups_mode_t mode) {
  cups_page_header2_t header;
  // One header serves both formats; the mode given to writeRasterFile decides whether the file
  // becomes PWG or Apple raster. The null sheet-back matters for duplex pages alone, and these are
  // one-sided.
  cupsRasterInitPWGHeader(&header, pwgMediaForPWG("na_letter_8.5x11in"), "srgb_8", 300, 300,
                          "one-sided", nullptr);
  const std::string path = app->root() + "/" + name;
  writeRasterFile(path, mode, header, 1, [](int, unsigned) { return uint8_t{128}; });
  return path;
}

// Uses the colour driver on purpose: with the monochrome one the output would be grey whatever the
// job asked, and print-color-mode would go untested.
void monochromeRasterPrintsGrey() {
  const SinkPrinter printer = addPrinter("mono-raster", kColor);
  const std::pair<std::string, const char*> documents[] = {
      {colourRaster("colour.pwg", CUPS_RASTER_WRITE_PWG), "image/pwg-raster"},
      {colourRaster("colour.urf", CUPS_RASTER_WRITE_APPLE), "image/urf"}};
  for (const auto& [document, format] : documents) {
    const auto job =
        decodeJob(printedStream(printer, printJob(printer, document, format,
                                                  "ATTR keyword print-color-mode monochrome\n"
                                                  "\tATTR keyword media na_letter_8.5x11in")));
    ASSERT_TRUE(job->ok) << format << job->error;
    const PageSummary page = summarisePage(job->pages[0], 0, false);
    EXPECT_EQ(page.colorSpace, "eGray (1)") << format;
    EXPECT_FALSE(page.colorData) << format;
  }
}

// The response to an IPP request of `operation` on the printer (its job `job` unless 0), with
// these requested-attributes; free with ippDelete.
ipp_t* ask(ipp_op_t operation, const std::string& printer, int job,
           const std::vector<const char*>& requested) {
  // Connects in blocking mode with a limit of 5000 ms. Callers get null when this or the request
  // fails.
  http_t* http = httpConnect2("localhost", app->port(), nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER,
                              1, 5000, nullptr);
  if (!http) return nullptr;
  ipp_t* request = ippNewRequest(operation);
  // ippNewRequest has already added the charset and language, which IPP requires first; the target
  // URI and then job-id must follow them, before other operation attributes.
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               app->printerUri(printer).c_str());
  if (job > 0) ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job);
  ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                static_cast<int>(requested.size()), nullptr, requested.data());
  // cupsDoRequest frees the request, so it must not be deleted here. The response doesn't depend
  // on the connection, which can be closed before it is returned.
  ipp_t* response = cupsDoRequest(http, request, "/ipp/print");
  httpClose(http);
  return response;
}

// The media-size-name of each zero-margin entry of media-col-database.
std::vector<std::string> borderlessSizes(ipp_t* attrs) {
  std::vector<std::string> sizes;
  ipp_attribute_t* database =
      ippFindAttribute(attrs, "media-col-database", IPP_TAG_BEGIN_COLLECTION);
  // A missing database gives a count of 0 and thus an empty list.
  for (int i = 0; i < ippGetCount(database); ++i) {
    ipp_t* entry = ippGetCollection(database, i);
    bool zero = true;
    // ippGetInteger gives 0 for an attribute that isn't there, so an entry without a margin counts
    // as having none on that side.
    for (const char* side :
         {"media-bottom-margin", "media-left-margin", "media-right-margin", "media-top-margin"})
      zero = zero && ippGetInteger(ippFindAttribute(entry, side, IPP_TAG_INTEGER), 0) == 0;
    const char* name =
        ippGetString(ippFindAttribute(entry, "media-size-name", IPP_TAG_ZERO), 0, nullptr);
    // Entries without a media-size-name are reported under a name no real size has, so a check can
    // look for them. The copies stay valid after the response is deleted.
    if (zero) sizes.emplace_back(name ? name : "custom range");
  }
  return sizes;
}

void attributesSayWhatThePrinterDoes() {
  // Starting at 0 also catches a missing printer-id, which reads as 0, while carrying the id over
  // demands that the second printer's is larger than the first's.
  int previousId = 0;
  for (const char* driver : {kColor, kMono}) {
    // Printers added while the server runs have their printer-id at once.
    const SinkPrinter printer = addPrinter(std::string("announcing-") + driver, driver);
    // media-col-database only comes when it is named.
    ipp_t* attrs =
        ask(IPP_OP_GET_PRINTER_ATTRIBUTES, printer.name, 0, {"all", "media-col-database"});
    ASSERT_NE(attrs, nullptr);
    const int id = ippGetInteger(ippFindAttribute(attrs, "printer-id", IPP_TAG_INTEGER), 0);
    EXPECT_GT(id, previousId) << driver;
    previousId = id;
    ipp_attribute_t* overrides = ippFindAttribute(attrs, "overrides-supported", IPP_TAG_KEYWORD);
    EXPECT_TRUE(ippContainsString(overrides, "document-numbers")) << driver;
    EXPECT_TRUE(ippContainsString(
        ippFindAttribute(attrs, "job-creation-attributes-supported", IPP_TAG_KEYWORD),
        "print-scaling"))
        << driver;
    EXPECT_EQ(ippFindAttribute(attrs, "mopria-certified", IPP_TAG_ZERO), nullptr) << driver;
    const std::vector<std::string> borderless = borderlessSizes(attrs);
    // Letter must be offered without margins, whereas the envelope and the unnamed entries must
    // not be.
    EXPECT_NE(std::find(borderless.begin(), borderless.end(), "na_letter_8.5x11in"),
              borderless.end())
        << driver;
    EXPECT_EQ(std::find(borderless.begin(), borderless.end(), "na_number-10_4.125x9.5in"),
              borderless.end())
        << driver;
    EXPECT_EQ(std::find(borderless.begin(), borderless.end(), "custom range"), borderless.end())
        << driver;
    ippDelete(attrs);
  }
}

// The job's job-state-reasons keywords.
std::vector<std::string> jobReasons(const std::string& printer, int job) {
  std::vector<std::string> reasons;
  ipp_t* response = ask(IPP_OP_GET_JOB_ATTRIBUTES, printer, job, {"job-state-reasons"});
  ipp_attribute_t* attr = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD);
  for (int i = 0; i < ippGetCount(attr); ++i) reasons.emplace_back(ippGetString(attr, i, nullptr));
  ippDelete(response);
  return reasons;
}

// The job's job-state-message.
std::string jobMessage(const std::string& printer, int job) {
  ipp_t* response = ask(IPP_OP_GET_JOB_ATTRIBUTES, printer, job, {"job-state-message"});
  const char* text =
      ippGetString(ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT), 0, nullptr);
  // The text belongs to the response, so it is copied before ippDelete.
  std::string message = text ? text : "";
  ippDelete(response);
  return message;
}

bool contains(const std::vector<std::string>& values, const std::string& value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Reserves a port by opening and closing a sink, sends a job while nobody listens there, then
// starts a sink on that port and expects the same job to finish without being sent again.
void anOfflinePrintersStateEndsWithIt() {
  int port = 0;
  {
    TcpSink closed;  // a port nothing listens on once it is closed
    ASSERT_TRUE(closed.start(kQuietAddress));
    port = closed.port();
  }
  SinkPrinter printer{"offline"};
  // Added through the app directly, because the printer's sink must not be listening yet.
  ASSERT_TRUE(app->addPrinter(
      printer.name, kMono, std::string("socket://") + kQuietAddress + ":" + std::to_string(port)))
      << app->error();
  const int job = printJob(printer, kFixtures + "letter-1page.pdf", "application/pdf");
  ASSERT_GT(job, 0);
  ASSERT_TRUE(waitFor([&] { return contains(app->stateReasons(printer.name), "offline"); }, 60s))
      << app->log();
  EXPECT_FALSE(contains(app->stateReasons(printer.name), "paused")) << "nobody paused the printer";
  ASSERT_TRUE(printer.sink->start(kQuietAddress, port)) << "the printer takes connections again";
  EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_COMPLETED) << app->log();
  // Polled, as the printer's reason may be cleared a little after the job is seen as completed.
  EXPECT_TRUE(waitFor([&] { return !contains(app->stateReasons(printer.name), "offline"); }, 30s));
  EXPECT_FALSE(contains(jobReasons(printer.name, job), "printer-stopped"));
}

// One IPP job on one connection, yet its stream holds a printer job for each copy; the inspector
// must find both and not stop after the first.
void collatedCopiesAreReadByTheInspectorJobByJob() {
  const SinkPrinter printer = addPrinter("collated", kMono);
  const std::string stream =
      printedStream(printer, printJob(printer, kFixtures + "letter-2pages.pdf", "application/pdf",
                                      "ATTR integer copies 2\n\tATTR keyword "
                                      "multiple-document-handling "
                                      "separate-documents-collated-copies"));
  ASSERT_FALSE(stream.empty());
  FilterCall call;
  call.program = QP_INSPECT_PATH;
  call.args = {"-"};
  call.input = stream;
  const FilterRun run = runFilter(call);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(" bytes, 2 jobs\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nJob 2 from byte "), std::string::npos) << run.out;
  // Both copies with their two pages.
  const size_t first = run.out.find("\nPages: 2\n");
  EXPECT_NE(first, std::string::npos) << run.out;
  // The first and last match differ only if the line occurs at least twice. If it is absent, both
  // searches give npos and this fails too.
  EXPECT_NE(run.out.rfind("\nPages: 2\n"), first) << run.out;
}

// The server accepts these jobs, so printJob returns an id; the refusal shows later, as an aborted
// state with a message for people and a reason keyword for clients.
void aPdfThatCannotPrintSaysWhy() {
  const SinkPrinter printer = addPrinter("unprintable", kMono);
  const struct {
    std::string document, lines, message, reason;
  } cases[] = {
      {kFixtures + "letter-1page-password.pdf", "",
       "The document cannot be printed: the document is protected by a password.",
       "document-password-error"},
      {kFixtures + "letter-5pages.pdf", "ATTR rangeOfInteger page-ranges 7-9",
       "The document cannot be printed: page-ranges asks for none of the document's 5 pages.",
       "document-unprintable-error"},
  };
  for (const auto& c : cases) {
    const int job = printJob(printer, c.document, "application/pdf", c.lines);
    ASSERT_GT(job, 0);
    EXPECT_EQ(app->waitForJob(printer.name, job, kJobTimeout), IPP_JSTATE_ABORTED) << c.document;
    EXPECT_EQ(jobMessage(printer.name, job), c.message);
    EXPECT_TRUE(contains(jobReasons(printer.name, job), c.reason)) << c.document;
  }
}

// The name becomes the end of the test's name, so it must be unique and made of letters, digits or
// underscores.
struct Case {
  const char* name;
  void (*check)();
};

const Case kCases[] = {
    {"LandscapePdfWithoutMediaPrintsTurnedOnLetter", landscapePdfWithoutMediaPrintsTurnedOnLetter},
    {"OrientationRequestedTurnsPdfPages", orientationRequestedTurnsPdfPages},
    {"LandscapeJpegIsTurnedToFillTheSheet", landscapeJpegIsTurnedToFillTheSheet},
    {"MonochromeRasterPrintsGrey", monochromeRasterPrintsGrey},
    {"AttributesSayWhatThePrinterDoes", attributesSayWhatThePrinterDoes},
    {"AnOfflinePrintersStateEndsWithIt", anOfflinePrintersStateEndsWithIt},
    {"CollatedCopiesAreReadByTheInspectorJobByJob", collatedCopiesAreReadByTheInspectorJobByJob},
    {"APdfThatCannotPrintSaysWhy", aPdfThatCannotPrintSaysWhy},
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it, failures would show the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ClientJobs : public testing::TestWithParam<Case> {};

// An ASSERT that fails inside a check leaves the check and not this body, so anything added after
// the call would still run.
TEST_P(ClientJobs, PrintAndShowAsTheClientExpects) {
  GetParam().check();
}

INSTANTIATE_TEST_SUITE_P(App, ClientJobs, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
