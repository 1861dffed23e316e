// SPDX-License-Identifier: Apache-2.0
// Which server a command of quillpress-app belongs to. Every server is an instance named for its
// state file: the default state file gives the instance "quillpress-app", any other one
// "quillpress-app-" and a short hash of its path. The instance names the server's local socket,
// so servers with different states live side by side, and the sub-commands given the same
// state file (or none) reach that server and no other.
#pragma once

#include <cups/cups.h>
#include <sys/types.h>

#include <string>
#include <vector>

// The state file of this user's default server: /var/lib/quillpress-app.state for root,
// ~/.config/quillpress-app.state otherwise.
std::string defaultStateFile();

// The instance name of the server that keeps its state in `stateFile`.
std::string instanceName(const std::string& stateFile);

// The local socket of an instance, as PAPPL names it for the user running it.
std::string localSocketPath(const std::string& instance);
// The local socket of an instance whose server runs as `uid`.
std::string localSocketPathOf(const std::string& instance, uid_t uid);

// A command line split into what the application decides itself and what it hands to PAPPL.
struct AppCommand {
  std::string subcommand;         // empty: print files on the default printer
  std::string printerUri;         // the -u value
  std::string stateFile;          // -o state-file=..., else the default state file
  std::vector<std::string> args;  // the arguments for PAPPL, state-file left out for clients
};

AppCommand parseAppCommand(int argc, char** argv);

// True for sub-commands that talk to a running server.
bool isClientSubcommand(const std::string& subcommand);

// True when something accepts connections on the local socket at `path`.
bool localSocketAnswers(const std::string& path);

// The options of one -o value. It is read in the spooler's option syntax ("a=1 b='x y'"),
// except a single NAME=VALUE whose value has spaces and no quotes, which is taken whole: the
// shell hands `-o printer-location='Room 12'` over as "printer-location=Room 12".
int parseOptionValue(const std::string& text, cups_option_t** options);

// Takes the lock a running server holds on its state file, for as long as the returned
// descriptor stays open (it is not inherited by programs the server runs). -1 when another
// server holds it, with a message in `error` that names that server's process.
int lockStateFile(const std::string& stateFile, std::string* error);
