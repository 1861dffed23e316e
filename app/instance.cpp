// SPDX-License-Identifier: Apache-2.0
#include "app/instance.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <pappl/pappl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// Ties a command line to one server and guards that server's state file. parseAppCommand settles
// which state file is meant, instanceName turns its path into a name, and localSocketPath turns
// that name into a socket path, so a client finds its server only while both compute the same path
// for the same user. lockStateFile admits one holder per state file and reuses the naming to tell
// the user where the holder listens. The text below starts the default state file's name, the
// instance and so the socket.
constexpr char kName[] = "quillpress-app";

// The options PAPPL's command line takes with a value.
bool takesValue(const std::string& arg) {
  // Only the exact two-character form matches. A value glued to its letter, such as -ofoo=1, is
  // not taken apart and stays one argument.
  static const char* const withValue[] = {"-d", "-h", "-j", "-m", "-n", "-o", "-t", "-u", "-v"};
  for (const char* option : withValue)
    if (arg == option) return true;
  return false;
}

// An option list as one -o text, each value quoted as cupsParseOptions reads it back.
std::string optionsText(int count, cups_option_t* options) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (!text.empty()) text += ' ';
    text += options[i].name;
    text += "=\"";
    for (const char* c = options[i].value; *c; ++c) {
      // Without the backslash, a quote inside the value would end it early when the text is parsed
      // again: 5" wide is written as 5\" wide.
      if (*c == '"' || *c == '\\') text += '\\';
      text += *c;
    }
    text += '"';
  }
  return text;
}

// Resolves links and dot segments, so that different spellings of an existing file give one
// instance name. On an error the path is used as given.
std::string absolutePath(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : full.string();
}

// The process that holds a whole-file lock on the file open at `fd`, as the kernel lists the
// locks in /proc/locks ("1: FLOCK  ADVISORY  WRITE 1234 08:02:131 0 EOF"); 0 when not found.
pid_t lockHolder(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return 0;
  char file[64];
  // Has to match the device and inode column character for character: major and minor in
  // hexadecimal with at least two digits, then the inode in decimal.
  snprintf(file, sizeof file, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
           static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, where;
    fields >> number >> kind >> mode >> access >> pid >> where;
    // A pid of -1 names no process to report, so the search goes on past such an entry.
    if (number != "->" && where == file && pid != "-1")
      return static_cast<pid_t>(atol(pid.c_str()));
  }
  return 0;
}

}  // namespace

// For users other than root this also creates the .config directory, even when the path is wanted
// only for a comparison, as in instanceName. An unset or empty HOME falls back to /tmp.
std::string defaultStateFile() {
  if (getuid() == 0) return std::string("/var/lib/") + kName + ".state";
  const char* home = getenv("HOME");
  const std::string config = std::string(home && *home ? home : "/tmp") + "/.config";
  // The result is ignored because an existing directory is the ordinary case; a real failure shows
  // up when the state file is opened.
  mkdir(config.c_str(), 0700);
  return config + "/" + kName + ".state";
}

std::string instanceName(const std::string& stateFile) {
  const std::string path = absolutePath(stateFile);
  // Both sides are resolved first, so naming the default file with -o reaches the same server as
  // giving no option.
  if (path == absolutePath(defaultStateFile())) return kName;
  uint32_t hash = 2166136261u;  // FNV-1a
  // The unsigned product wraps at 32 bits, as the hash intends, and unsigned char keeps bytes
  // above 127 from being sign-extended.
  for (unsigned char c : path) hash = (hash ^ c) * 16777619u;
  char name[64];
  // Needs 24 bytes: 14 for the name, a hyphen, eight zero-padded digits and the terminator.
  snprintf(name, sizeof name, "%s-%08x", kName, hash);
  return name;
}

std::string localSocketPath(const std::string& instance) {
  return localSocketPathOf(instance, getuid());
}

std::string localSocketPathOf(const std::string& instance, uid_t uid) {
  if (uid == 0) return "/run/" + instance + ".sock";
  // The uid follows the instance without a separator: quillpress-app for uid 1000 gives
  // quillpress-app1000.sock.
  return std::string(papplGetTempDir()) + "/" + instance + std::to_string(uid) + ".sock";
}

AppCommand parseAppCommand(int argc, char** argv) {
  static const char* const subcommands[] = {"add",     "autoadd",  "cancel", "default", "delete",
                                            "devices", "drivers",  "jobs",   "modify",  "options",
                                            "pause",   "printers", "resume", "server",  "shutdown",
                                            "status",  "submit"};
  AppCommand command;
  command.args.emplace_back(argv[0]);
  bool positional = false;  // a sub-command or file seen
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // The value is consumed together with its option, so in "-d status" the word status is not
    // mistaken for a sub-command. An option that ends the line without a value is passed on as it
    // stands.
    if (takesValue(arg) && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "-u") command.printerUri = value;
      if (arg == "-o") {
        // Passed on in the spooler's syntax, which PAPPL and the sub-commands read back alike.
        cups_option_t* options = nullptr;
        int count = parseOptionValue(value, &options);
        if (const char* state = cupsGetOption("state-file", count, options)) {
          // Copied before the removal below, which frees the string `state` points to. With
          // several -o state-file values the last one holds.
          command.stateFile = state;
          count = cupsRemoveOption("state-file", count, &options);
        }
        value = optionsText(count, options);
        cupsFreeOptions(count, options);
        // An -o that held nothing but state-file is dropped along with its flag.
        if (value.empty()) continue;
      }
      command.args.push_back(arg);
      command.args.push_back(value);
      continue;
    }
    if (!positional && arg[0] != '-') {
      // Set by the first word that is no option, known or not: in "report.pdf status" the word
      // status is a file.
      positional = true;
      for (const char* name : subcommands)
        if (arg == name) command.subcommand = arg;
    }
    command.args.push_back(arg);
  }
  // The server reads its state file itself.
  if (command.subcommand == "server" && !command.stateFile.empty())
    command.args.insert(command.args.end(), {"-o", "state-file=" + command.stateFile});
  // Filled in last, so that the step above can still tell a state file that was given from none.
  if (command.stateFile.empty()) command.stateFile = defaultStateFile();
  return command;
}

bool isClientSubcommand(const std::string& subcommand) {
  return subcommand != "server" && subcommand != "devices" && subcommand != "drivers";
}

bool localSocketAnswers(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating null must fit too; a shortened path would name a different socket.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connecting tests for a listener, not just for the file: a socket file left behind by a dead
  // server refuses the connection.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

int parseOptionValue(const std::string& text, cups_option_t** options) {
  *options = nullptr;
  const size_t equals = text.find('=');
  const size_t space = text.find_first_of(" \t");
  // Any of these characters shows that the text already uses the option syntax, where a space may
  // belong to a quoted value or a collection.
  const bool quoted = text.find_first_of("'\"\\{") != std::string::npos;
  // Words after the first that are options themselves make it a list.
  const bool whole = !quoted && equals != std::string::npos && equals > 0 &&
                     space != std::string::npos && equals < space &&
                     text.find('=', space) == std::string::npos;
  if (!whole) return cupsParseOptions(text.c_str(), 0, options);
  // In "printer-location=Room 12" the equals sign is at 16, the space at 21 and no other equals
  // sign follows, so "Room 12" becomes one value. "a=1 b=2" has a second one and is parsed as a
  // list. The caller frees the options.
  return cupsAddOption(text.substr(0, equals).c_str(), text.substr(equals + 1).c_str(), 0, options);
}

int lockStateFile(const std::string& stateFile, std::string* error) {
  // A whole-file lock (flock) stays with this descriptor when PAPPL opens and closes the file
  // to save it, and needs no write access.
  const int fd = open(stateFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) {
    *error = "Unable to open the state file " + stateFile + ": " + std::strerror(errno);
    return -1;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  // Kept at once, because the calls made by lockHolder can change errno.
  const int why = errno;
  if (why == EWOULDBLOCK) {
    const pid_t holder = lockHolder(fd);
    *error = "The state file " + stateFile + " is in use by the server " +
             (holder > 0 ? "with process ID " + std::to_string(holder) + " " : "") + "on " +
             localSocketPath(instanceName(stateFile)) +
             "; stop it first (quillpress-app shutdown -o state-file=" + stateFile + ").";
  } else {
    *error = "Unable to lock the state file " + stateFile + ": " + std::strerror(why);
  }
  // Closes only this attempt's descriptor; the other server's lock belongs to its own open file
  // and stays.
  close(fd);
  return -1;
}
