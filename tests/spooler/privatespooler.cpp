// SPDX-License-Identifier: Apache-2.0
#include "tests/spooler/privatespooler.h"

#include <cups/cups.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Where the system keeps the spooler's programs and data.
constexpr const char* SYSTEM_SERVER_BIN = "/usr/lib/cups";
constexpr const char* SYSTEM_DATA_DIR = "/usr/share/cups";
// Names the test backend is installed under: the device URI's scheme picks it.
constexpr const char* TEST_BACKEND_SCHEMES[] = {"qpcapture", "usb"};

// The longest path a Unix socket address holds.
constexpr size_t MAX_SOCKET_PATH = sizeof(sockaddr_un::sun_path) - 1;

// `dir` gets a symbolic link to every entry of `from` except the names in `skip`.
void linkEntries(const fs::path& from, const fs::path& dir, const std::vector<std::string>& skip) {
  // Links one level only: a subdirectory becomes a single link into the system's tree. A directory
  // that must differ from the system's is therefore skipped here and built separately. Throws
  // filesystem_error if `from` is missing or a name is already taken in `dir`.
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(from)) {
    const std::string name = entry.path().filename();
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    fs::create_symlink(entry.path(), dir / name);
  }
}

// The program's path: as given when it holds a slash, else the first match in PATH or sbin.
std::string findProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::string dirs = getenv("PATH") ? getenv("PATH") : "";
  // The sbin directories are often absent from an ordinary user's PATH, yet cupsd and lpadmin are
  // commonly installed there.
  dirs += ":/usr/sbin:/sbin:/usr/bin";
  std::stringstream list(dirs);
  for (std::string dir; std::getline(list, dir, ':');) {
    const std::string path = dir + "/" + program;
    // An empty element, as in "/bin::/usr/bin", is passed over; it would otherwise look for the
    // program in the root directory.
    if (!dir.empty() && access(path.c_str(), X_OK) == 0) return path;
  }
  // With no match the bare name goes back to the caller. execl does not search PATH, so in start()
  // the child then normally ends with status 127.
  return program;
}

// The job id at the end of lp's "request id is QUEUE-N (1 file(s))", or -1.
int jobIdFromLp(const std::string& out) {
  // For "request id is my-queue-12 (1 file(s))" the 14 characters of the phrase are skipped, the
  // text up to the next blank is "my-queue-12", and the last dash gives 12. Searching from the end
  // matters because a queue name may itself hold dashes.
  const size_t at = out.find("request id is ");
  if (at == std::string::npos) return -1;
  const size_t end = out.find(' ', at + 14);
  const std::string request = out.substr(at + 14, end - at - 14);
  const size_t dash = request.rfind('-');
  return dash == std::string::npos ? -1 : atoi(request.c_str() + dash + 1);
}

}  // namespace

// The paths are built from root_, since the parameter has been moved from by then. Members are
// initialized in the order the class declares them, so root_ has to stay declared ahead of socket_
// and captureDir_.
PrivateSpooler::PrivateSpooler(std::string root, DriverFiles driver, std::string filterProgram)
    : root_(std::move(root)),
      driver_(driver),
      filterProgram_(std::move(filterProgram)),
      socket_(root_ + "/sock"),
      captureDir_(root_ + "/captures") {}

// Keeps cupsd from outliving the object; does nothing if it was never started or has already been
// stopped.
PrivateSpooler::~PrivateSpooler() {
  stop();
}

// Builds the server's whole directory tree from scratch, then the two configuration files that
// point into it. Filesystem errors other than a failed cleanup are thrown, and start() turns them
// into error_.
void PrivateSpooler::layOut() {
  std::error_code ec;
  // Takes an error code so that a failed cleanup does not throw by itself; a leftover link would
  // make the later create_symlink of that name throw instead.
  fs::remove_all(root_, ec);
  const fs::path root(root_);
  for (const char* dir : {"conf/ppd", "spool/tmp", "cache", "state", "log", "captures"})
    fs::create_directories(root / dir);

  // Server programs: the system's, with the built filter and the test backends added. No
  // driver programs, so that listing the models reads only the PPD directories.
  const bool built = driver_ == DriverFiles::Built;
  const fs::path serverBin = root / "bin";
  // These three must be real directories here. Were "filter" a link to the system's directory,
  // adding the built filter below would write into the system's own files.
  linkEntries(SYSTEM_SERVER_BIN, serverBin, {"filter", "backend", "driver"});
  // An installed quillpress is left out when the built one is tested, which frees the name for the
  // link made next.
  linkEntries(fs::path(SYSTEM_SERVER_BIN) / "filter", serverBin / "filter",
              built ? std::vector<std::string>{"quillpress"} : std::vector<std::string>{});
  if (built) fs::create_symlink(filterProgram_, serverBin / "filter/quillpress");
  // The system's usb backend gives way to the capture backend, so a usb: device URI reaches the
  // test backend instead of a real printer.
  linkEntries(fs::path(SYSTEM_SERVER_BIN) / "backend", serverBin / "backend", {"usb"});
  fs::create_directories(serverBin / "driver");
  // Backends only the owner may run are run by cupsd as that owner, so they can write the
  // captures without a world-writable directory.
  for (const char* scheme : TEST_BACKEND_SCHEMES) {
    const fs::path backend = serverBin / "backend" / scheme;
    // Copied, not linked: setting permissions through a link would change the built backend
    // itself.
    fs::copy_file(QP_CAPTURE_BACKEND, backend);
    fs::permissions(backend, fs::perms::owner_all);
  }

  // Data: the system's, with the project's PPDs where an installed copy would be listed.
  const fs::path data = root / "data";
  linkEntries(SYSTEM_DATA_DIR, data, {"model"});
  fs::create_directories(data / "model");
  // The system may have no model directory, and iterating over a missing one would throw.
  if (fs::is_directory(fs::path(SYSTEM_DATA_DIR) / "model"))
    linkEntries(fs::path(SYSTEM_DATA_DIR) / "model", data / "model",
                built ? std::vector<std::string>{"quillpress"} : std::vector<std::string>{});
  if (built) {
    fs::create_directories(data / "model/quillpress");
    for (const auto& entry : fs::directory_iterator(fs::path(QP_SOURCE_DIR) / "ppd"))
      if (entry.path().extension() == ".ppd")
        fs::copy_file(entry.path(), data / "model/quillpress" / entry.path().filename());
  }

  // cupsd listens on the Unix socket alone, so it takes no network port from a spooler already
  // running. MaxLogSize 0 turns log rotation off, which lets errorLog() and jobLogLines() see the
  // log from its beginning. The temporary stream closes at the end of the statement, so the file
  // is written out before cupsd is started.
  std::ofstream(root / "conf/cupsd.conf") << "LogLevel debug\n"
                                             "MaxLogSize 0\n"
                                             "PageLogFormat "
                                          << kPageLogFormat
                                          << "\n"
                                             "Listen "
                                          << socket_
                                          << "\n"
                                             "Browsing No\n"
                                             "BrowseLocalProtocols none\n"
                                             "WebInterface No\n"
                                             "DefaultAuthType None\n"
                                             "JobKillDelay 60\n"
                                             "<Policy default>\n"
                                             "<Limit All>\n"
                                             "Order deny,allow\n"
                                             "</Limit>\n"
                                             "</Policy>\n";

  // As root cupsd runs filters as lp; as anybody else, as that user.
  std::string user = "lp", groupName = "lp";
  // If the user or group has no entry in the database, the name stays "lp".
  if (geteuid() != 0) {
    const passwd* pw = getpwuid(geteuid());
    const struct group* gr = getgrgid(getegid());
    if (pw != nullptr) user = pw->pw_name;
    if (gr != nullptr) groupName = gr->gr_name;
  }
  // Every path cupsd writes to lies below root_, which keeps the system's spool and logs
  // untouched. SetEnv hands the capture directory to the backends, and the capture backend refuses
  // a job without it.
  std::ofstream(root / "conf/cups-files.conf") << "ServerRoot " << root_ << "/conf\n"
                                               << "ServerBin " << serverBin.string() << "\n"
                                               << "DataDir " << data.string() << "\n"
                                               << "RequestRoot " << root_ << "/spool\n"
                                               << "TempDir " << root_ << "/spool/tmp\n"
                                               << "CacheDir " << root_ << "/cache\n"
                                               << "StateDir " << root_ << "/state\n"
                                               << "ErrorLog " << root_ << "/log/error_log\n"
                                               << "AccessLog " << root_ << "/log/access_log\n"
                                               << "PageLog " << root_ << "/log/page_log\n"
                                               << "Printcap " << root_ << "/state/printcap\n"
                                               << "SetEnv QP_CAPTURE_DIR " << captureDir_ << "\n"
                                               << "FileDevice Yes\n"
                                               << "User " << user << "\n"
                                               << "Group " << groupName << "\n";
}

// Makes a real connection, because a socket file on disk does not prove that a server is accepting
// on it.
bool PrivateSpooler::connectable() const {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  // Zeroed first because string::copy writes no terminator; the limit of MAX_SOCKET_PATH leaves
  // the last byte zero.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket_.copy(address.sun_path, MAX_SOCKET_PATH);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return ok;
}

// Returns true once cupsd accepts a connection. On false, error_ tells why and no child is left
// running.
bool PrivateSpooler::start(std::chrono::seconds timeout) {
  // Checked before anything is created. On Linux sun_path has 108 bytes, so a path of 107
  // characters still fits; a longer one would be cut short in connectable() and name another
  // socket.
  if (socket_.size() > MAX_SOCKET_PATH) {
    error_ = "socket path too long for a Unix socket: " + socket_;
    return false;
  }
  try {
    layOut();
  } catch (const fs::filesystem_error& e) {
    error_ = std::string("cannot lay out the spooler: ") + e.what();
    return false;
  }
  const std::string cupsd = findProgram("cupsd");
  const std::string conf = root_ + "/conf/cupsd.conf";
  const std::string files = root_ + "/conf/cups-files.conf";
  const std::string out = root_ + "/log/cupsd.out";
  // The child reopens standard output: what is still buffered would be written twice.
  fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  // In the child, both standard output and standard error go to cupsd.out, which the parent quotes
  // if cupsd exits early.
  if (pid_ == 0) {
    FILE* log = freopen(out.c_str(), "w", stdout);
    if (log != nullptr) dup2(fileno(log), 2);
    // -f keeps cupsd in the foreground, so pid_ is the server itself and the waitpid and kill
    // calls reach it. -c and -s name the two files layOut wrote.
    execl(cupsd.c_str(), "cupsd", "-f", "-c", conf.c_str(), "-s", files.c_str(),
          static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stream buffers inherited from the test process, which
    // belong to the parent.
    _exit(127);
  }
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (connectable()) return true;
    int status;
    // waitpid gives 0 while the child runs. Once it returns the pid the child is reaped and the
    // number may be reused, so pid_ is cleared to keep stop() from signalling another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream in(out);
      std::stringstream text;
      text << in.rdbuf();
      error_ = "cupsd exited: " + text.str();
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  error_ = "cupsd did not accept connections in time";
  stop();
  return false;
}

// True if cupsd was not running or ended on SIGTERM within the timeout, false if it had to be
// killed. Either way the child is reaped and pid_ reset, so calling it again is harmless.
bool PrivateSpooler::stop(std::chrono::seconds timeout) {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status;
  while (waitpid(pid_, &status, WNOHANG) != pid_) {
    if (std::chrono::steady_clock::now() >= end) {
      kill(pid_, SIGKILL);
      // Blocks, unlike the polling above: SIGKILL cannot be caught or ignored, and the killed
      // child still has to be reaped.
      waitpid(pid_, &status, 0);
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  pid_ = -1;
  return true;
}

// Runs a CUPS command against this server. CUPS_SERVER holds the socket path, which sends the
// command here rather than to the system's spooler.
FilterRun PrivateSpooler::client(const std::string& program,
                                 const std::vector<std::string>& args) const {
  FilterCall call;
  call.program = findProgram(program);
  call.args = args;
  // The server root lets lpoptions read the queue's PPD; HOME keeps user option files here.
  call.env = {{"CUPS_SERVER", socket_}, {"CUPS_SERVERROOT", root_ + "/conf"}, {"HOME", root_}};
  return runFilter(call);
}

bool PrivateSpooler::addQueue(const std::string& name, const std::string& deviceUri,
                              const std::string& model) {
  // -E after -p enables the queue and lets it accept jobs; placed before -p it would ask for
  // encryption. With abort-job a failed job ends as aborted instead of stopping the queue, so
  // waitForJob sees a final state.
  const FilterRun run = client("lpadmin", {"-p", name, "-E", "-v", deviceUri, "-m", model, "-o",
                                           "printer-error-policy=abort-job"});
  if (run.status != 0) error_ = "lpadmin: " + run.out + run.err;
  return run.status == 0;
}

// Returns the job id, or -1 with lp's output in error_. The extra arguments go ahead of the file
// name.
int PrivateSpooler::submit(const std::string& queue, const std::string& file,
                           const std::vector<std::string>& lpArgs) {
  std::vector<std::string> args{"-d", queue};
  args.insert(args.end(), lpArgs.begin(), lpArgs.end());
  args.push_back(file);
  const FilterRun run = client("lp", args);
  // A successful lp whose output holds no request id also counts as a failure.
  const int job = run.status == 0 ? jobIdFromLp(run.out) : -1;
  if (job < 0) error_ = "lp: " + run.out + run.err;
  return job;
}

JobState PrivateSpooler::jobState(int job) const {
  // Connects through the socket, blocking, with a limit of 5000 ms. The localhost in the URI below
  // only identifies the job and opens no network connection.
  http_t* http =
      httpConnect2(socket_.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return JobState::Unknown;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(job);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "job-state");
  // cupsDoRequest frees the request, so only the response is deleted here. A failed request gives
  // a null response, in which no attribute is found, and the state stays Unknown.
  ipp_t* response = cupsDoRequest(http, request, "/jobs/");
  JobState state = JobState::Unknown;
  // The cast relies on JobState using IPP's own numbers, in which canceled is 7, aborted 8 and
  // completed 9.
  if (ipp_attribute_t* attr = ippFindAttribute(response, "job-state", IPP_TAG_ENUM))
    state = static_cast<JobState>(ippGetInteger(attr, 0));
  ippDelete(response);
  httpClose(http);
  return state;
}

// Returns nullopt when the server could not be asked, and an empty list when it answered that no
// job is active; callers must keep the two apart.
std::optional<std::vector<int>> PrivateSpooler::activeJobs() const {
  http_t* http =
      httpConnect2(socket_.c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
  if (http == nullptr) return std::nullopt;
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOBS);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "job-id");
  ipp_t* response = cupsDoRequest(http, request, "/");
  std::optional<std::vector<int>> jobs;
  // IPP's successful status codes run from 0 up to this one, so a higher code is an error and
  // leaves the result unset.
  if (response != nullptr && ippGetStatusCode(response) <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    jobs.emplace();
    // The response holds one group of attributes per job. ippFindNextAttribute goes on from the
    // last match, which gathers the ids across the groups.
    for (ipp_attribute_t* attr = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER); attr;
         attr = ippFindNextAttribute(response, "job-id", IPP_TAG_INTEGER))
      jobs->push_back(ippGetInteger(attr, 0));
  }
  ippDelete(response);
  httpClose(http);
  return jobs;
}

// Final states are numbered from Canceled upwards, so a lower one means asking again. When the
// time runs out the last state seen is returned, and the caller has to compare it with the one it
// expects.
JobState PrivateSpooler::waitForJob(int job, std::chrono::seconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  JobState state = jobState(job);
  while (state < JobState::Canceled && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    state = jobState(job);
  }
  return state;
}

// Does not wait for the file; call waitForCapture first.
std::string PrivateSpooler::capturedStream(const std::string& name, int job) const {
  return readFile(captureDir_ + "/" + name + "-" + std::to_string(job) + ".bin");
}

namespace {

// Polls until the file at `path` exists.
bool waitForFile(const std::string& path, std::chrono::seconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(path)) {
    // The deadline is tested only after the file was found missing, so even a zero timeout gets
    // one look.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

}  // namespace

// The backend writes to a .part file and renames it at the end, so once the .bin file exists the
// stream in it is complete.
bool PrivateSpooler::waitForCapture(const std::string& name, int job,
                                    std::chrono::seconds timeout) const {
  return waitForFile(captureDir_ + "/" + name + "-" + std::to_string(job) + ".bin", timeout);
}

// The .held file appears only for a device URI with the holdtilterm flag, after the backend has
// read its first 64 KiB or the input has ended. From then on it waits for SIGTERM, so the job
// cannot finish before it is cancelled.
bool PrivateSpooler::waitForHold(const std::string& name, int job,
                                 std::chrono::seconds timeout) const {
  return waitForFile(captureDir_ + "/" + name + "-" + std::to_string(job) + ".held", timeout);
}

std::string PrivateSpooler::errorLog() const {
  return readFile(root_ + "/log/error_log");
}

std::string PrivateSpooler::pageLog() const {
  return readFile(root_ + "/log/page_log");
}

std::vector<std::string> PrivateSpooler::jobLogLines(int job) const {
  // The closing bracket keeps job 1 from matching the lines of job 12: "[Job 1] " does not occur
  // in "[Job 12] ".
  const std::string tag = "[Job " + std::to_string(job) + "] ";
  std::vector<std::string> lines;
  std::stringstream log(errorLog());
  for (std::string line; std::getline(log, line);)
    if (line.find(tag) != std::string::npos) lines.push_back(line);
  return lines;
}

// Reads the whole log again on each pass, so lines cupsd adds meanwhile are seen. The text must
// lie within a single line carrying the job's tag.
bool PrivateSpooler::waitForJobLog(int job, const std::string& text,
                                   std::chrono::seconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (const std::string& line : jobLogLines(job))
      if (line.find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(100ms);
  }
}
