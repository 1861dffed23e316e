// SPDX-License-Identifier: Apache-2.0
// quillpress-app's command line as an administrator uses it, against servers of the test's own:
// the manual's modify example, a printer moved to another device, drivers and status while a
// server runs, the local socket after shutdown and after a crash, and a second server started
// on a state file in use.
#include <cups/cups.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <memory>

#include "app/instance.h"
#include "tests/app/printerapp.h"
#include "tests/spooler/tcpsink.h"
#include "tests/support/endtoend.h"
#include "tests/support/filterrun.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One server serves the tests that use this pointer, so a printer added by one test is still there
// for the next. Printer names therefore differ between tests, and listings are searched for a name
// instead of being compared whole.
PrinterApp* app = nullptr;

class CommandLineEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    app = new PrinterApp(QP_APP_ROOT "-commandline");
    // A fatal failure here makes GoogleTest skip the tests but still call TearDown, and the
    // pointer is assigned before the check, so TearDown finds it set either way.
    ASSERT_TRUE(app->start()) << app->error();
  }
  void TearDown() override {
    // The path is copied first, so the list given to endServer does not depend on the object that
    // the same call ends.
    const std::string root = app->root();
    endServer(app, {root});
  }
};

// The initializer registers the environment before main runs. GoogleTest owns the object from then
// on and deletes it, so nothing here may.
testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new CommandLineEnvironment);

std::string stateFileOf(const PrinterApp& server) {
  return server.root() + "/app.state";
}

std::string socketOf(const PrinterApp& server) {
  // The path is worked out from the state file's path, by way of the instance name. The server is
  // not asked, so this needs no running server.
  return localSocketPath(instanceName(stateFileOf(server)));
}

// A URI for -u that reaches the server through its local socket, where root administers it
// without a password (over TCP an administrator's credentials are asked for on the terminal).
std::string socketUri(const PrinterApp& server, const std::string& resource = "/") {
  char uri[1024];
  httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, socketOf(server).c_str(), 0,
                  resource.c_str());
  return uri;
}

// The local-socket form of a sub-command: the server named by its state file, as the README
// and the manual page write them.
FilterRun local(const PrinterApp& server, std::vector<std::string> args) {
  // The vector is taken by value, so the caller's arguments stay as they were. The option goes
  // last, behind the sub-command and its own options.
  args.insert(args.end(), {"-o", "state-file=" + stateFileOf(server)});
  return server.command(args);
}

// A printer whose device is a TCP sink on 127.0.0.2, where no status responder listens.
std::string sinkUri(const TcpSink& sink) {
  return "socket://127.0.0.2:" + std::to_string(sink.port());
}

// Success means only that submit exited with 0, not that the page has reached the device; callers
// wait on the sink for that. The result is returned as well as expected so that a caller can stop
// its test.
bool printOnePage(const std::string& printer) {
  const FilterRun run =
      app->command({"submit", "-u", app->printerUri(printer), kFixtures + "letter-1page.pdf"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  return run.status == 0;
}

struct ModifyCase {
  const char* name;
  bool byUri;  // -u with the server's URI, else the local socket of the state file
  // GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
  // struct's raw bytes.
  friend void PrintTo(const ModifyCase& c, std::ostream* os) { *os << c.name; }
};

class AppModifyExample : public testing::TestWithParam<ModifyCase> {};

// `-o printer-location='Room 12'` reaches the program as one argument with a space in it.
TEST_P(AppModifyExample, SetsBothSettingsWithTheValueWithASpaceTakenWhole) {
  const ModifyCase& c = GetParam();
  // Both cases run against the shared server, so each needs its own printer: example-local and
  // example-uri.
  const std::string printer = std::string("example-") + c.name;
  ASSERT_TRUE(app->addPrinter(printer, "kavro-contone-color", "socket://127.0.0.2:9"))
      << app->error();
  std::vector<std::string> args = {
      "modify", "-d", printer, "-o", "sides=two-sided-long-edge", "-o", "printer-location=Room 12"};
  // The option goes right behind the sub-command's word, giving modify -u URI -d example-uri and
  // so on. The URI's resource is "/", the server itself, so -d still has to name the printer.
  if (c.byUri) args.insert(args.begin() + 1, {"-u", socketUri(*app)});
  const FilterRun run = c.byUri ? app->command(args) : local(*app, args);
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string test = app->root() + "/example.test";
  // The settings are read back over IPP, not from the command's own output. ipptool puts the URI
  // of its command line in place of $uri and exits with a non-zero status when an EXPECT does not
  // hold, so checking its status is enough.
  writeFile(test, R"({
	OPERATION Get-Printer-Attributes
	GROUP operation-attributes-tag
	ATTR charset attributes-charset utf-8
	ATTR language attributes-natural-language en
	ATTR uri printer-uri $uri
	ATTR keyword requested-attributes sides-default,printer-location
	STATUS successful-ok
	EXPECT sides-default WITH-VALUE two-sided-long-edge
	EXPECT printer-location WITH-VALUE "Room 12"
}
)");
  const FilterRun read = app->ipptool({"-t", app->printerUri(printer), test});
  EXPECT_EQ(read.status, 0) << read.out << read.err;
}

INSTANTIATE_TEST_SUITE_P(Forms, AppModifyExample,
                         testing::Values(ModifyCase{"local", false}, ModifyCase{"uri", true}),
                         [](const testing::TestParamInfo<ModifyCase>& info) {
                           // The name becomes the end of the test's name, so it must be unique and
                           // hold only letters, digits and underscores.
                           return info.param.name;
                         });

TEST(AppModifyDevice, TheNextJobGoesToTheNewDeviceAndTheSettingsStay) {
  TcpSink first, second;
  ASSERT_TRUE(first.start("127.0.0.2"));
  ASSERT_TRUE(second.start("127.0.0.2"));
  ASSERT_TRUE(app->addPrinter("mover", "kavro-contone-mono", sinkUri(first))) << app->error();
  // Here the URI's resource names the printer, so no -d is given.
  ASSERT_EQ(
      app->command({"modify", "-u", socketUri(*app, "/ipp/print/mover"), "-o", "toner-save=on"})
          .status,
      0);
  ASSERT_TRUE(printOnePage("mover"));
  // The first job must have arrived before the device changes; otherwise the stream counts below
  // could not tell which job went where.
  ASSERT_TRUE(first.waitForStreams(1, kJobTimeout)) << app->log();

  const FilterRun moved = local(*app, {"modify", "-d", "mover", "-v", sinkUri(second)});
  ASSERT_EQ(moved.status, 0) << moved.err;
  ASSERT_TRUE(printOnePage("mover"));
  ASSERT_TRUE(second.waitForStreams(1, kJobTimeout)) << app->log();
  // toner-save=on was set while the printer still pointed at the first sink. Finding its PJL line
  // in the second sink's stream shows that the change of device kept the setting.
  EXPECT_NE(second.streams()[0].find("@PJL SET ECONOMODE=ON"), std::string::npos)
      << "the printer's defaults move with it";

  // And back, through a server URI.
  const FilterRun back =
      app->command({"modify", "-u", socketUri(*app), "-d", "mover", "-v", sinkUri(first)});
  ASSERT_EQ(back.status, 0) << back.err;
  ASSERT_TRUE(printOnePage("mover"));
  // The count runs from the sink's start: one job before the move and this one make 2, while the
  // second sink stays at 1.
  ASSERT_TRUE(first.waitForStreams(2, kJobTimeout)) << app->log();
  EXPECT_EQ(second.streams().size(), 1u);

  const FilterRun driver = local(*app, {"modify", "-d", "mover", "-m", "kavro-contone-color"});
  EXPECT_NE(driver.status, 0) << "a driver is not changed by modify";
}

TEST(AppDrivers, TheModelsAreListedWhileAServerHasThePort) {
  // The port given is the one the running server listens on, so the command would fail if it tried
  // to listen there itself.
  const FilterRun run =
      app->command({"drivers", "-o", "server-port=" + std::to_string(app->port())});
  ASSERT_EQ(run.status, 0) << run.err;
  // Position 0 means the output begins with this model. The newline at the front of the next
  // search ties the other model to the start of a later line.
  EXPECT_EQ(run.out.find("kavro-contone-color \"KAVRO Contone Color\""), 0u) << run.out;
  EXPECT_NE(run.out.find("\nkavro-contone-mono \"KAVRO Contone Mono\""), std::string::npos)
      << run.out;
}

TEST(AppStatus, AFreshServerIsIdleSinceItStarted) {
  // The shared server may have printed already, which would move its idle time, so this test
  // starts its own under another root.
  PrinterApp fresh(app->root() + "-fresh");
  const time_t before = time(nullptr);
  ASSERT_TRUE(fresh.start()) << fresh.error();
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"-o", "state-file=" + stateFileOf(fresh)},
        std::vector<std::string>{"-u", fresh.serverUri()}}) {
    std::vector<std::string> args = {"status"};
    args.insert(args.end(), where.begin(), where.end());
    const FilterRun run = fresh.command(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string prefix = "Running, idle since ";
    ASSERT_EQ(run.out.find(prefix), 0u) << run.out;
    std::string date = run.out.substr(prefix.size());
    // Cuts "Running, idle since DATE.\n" down to DATE: the prefix's 20 characters go first, then
    // everything from the full stop before the line end.
    date = date.substr(0, date.find(".\n"));
    const time_t since = httpGetDateTime(date.c_str());
    // The clock was read before the start, and one second of slack is allowed: 1000 accepts 999
    // and later. A date that cannot be parsed gives 0 and fails here.
    EXPECT_GE(since, before - 1) << run.out;
    EXPECT_LE(since, time(nullptr)) << run.out;
  }
  EXPECT_TRUE(fresh.stop());
}

TEST(AppLocalSocket, ShutdownRemovesItAndOneLeftByACrashDoesNotHoldUpTheNextServer) {
  PrinterApp server(app->root() + "-socket");
  ASSERT_TRUE(server.start()) << server.error();
  const std::string socket = socketOf(server);
  ASSERT_TRUE(localSocketAnswers(socket)) << socket;
  ASSERT_TRUE(server.addPrinter("kept", "kavro-contone-mono", "socket://127.0.0.2:9"));

  const FilterRun down = local(server, {"shutdown"});
  EXPECT_EQ(down.status, 0) << down.err;
  EXPECT_TRUE(server.stop()) << "the server ends";
  // symlink_status looks at the directory entry itself, so even a link pointing nowhere would
  // count as left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << socket << " is left after shutdown";

  ASSERT_TRUE(server.start(30s, true)) << server.error();
  server.kill();
  // These two checks establish the state the test is about, a socket file that exists with nobody
  // answering. Without them the next start would prove nothing.
  ASSERT_TRUE(fs::exists(fs::symlink_status(socket))) << "a killed server cannot remove it";
  ASSERT_FALSE(localSocketAnswers(socket));
  ASSERT_TRUE(server.start(30s, true)) << server.error();
  const FilterRun listed = local(server, {"printers"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  // The whole output is compared: the printer added before the shutdown has outlasted both
  // restarts and is the only one.
  EXPECT_EQ(listed.out, "kept\n") << "the sub-commands reach the new server";
  EXPECT_TRUE(server.stop());
  EXPECT_FALSE(fs::exists(fs::symlink_status(socket)));
}

TEST(AppStateFile, ASecondServerOnAStateFileInUseEndsNamingTheFirst) {
  // This printer identifies the first server when the printers are listed at the end.
  ASSERT_TRUE(app->addPrinter("first-server", "kavro-contone-mono", "socket://127.0.0.2:9"));
  FilterCall second;
  // timeout passes on the exit status of the command it runs and gives 124 when the 60 seconds run
  // out, so a status of 1 also shows that the second server ended by itself. Its port is a free
  // one, which leaves the state file as the thing the two servers share.
  second.program = programPath("timeout");
  second.args = {"60",
                 QP_APP_PATH,
                 "server",
                 "-o",
                 "server-port=" + std::to_string(freePort()),
                 "-o",
                 "state-file=" + stateFileOf(*app),
                 "-o",
                 "log-file=-"};
  second.env = {{"HOME", app->root()}, {"QUILLPRESS_PPD_DIR", QP_SOURCE_DIR "/ppd"}};
  const FilterRun run = runFilter(second);
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("is in use by the server with process ID " + std::to_string(app->pid())),
            std::string::npos)
      << run.err;

  EXPECT_TRUE(localSocketAnswers(socketOf(*app))) << "the first server keeps its socket";
  const FilterRun listed = local(*app, {"printers"});
  EXPECT_NE(listed.out.find("first-server\n"), std::string::npos) << listed.out << listed.err;
}

}  // namespace
