// SPDX-License-Identifier: Apache-2.0
// Which server a command of quillpress-app belongs to. Every server is an instance named for its
// state file: the default state file gives the instance "quillpress-app", any other one
// "quillpress-app-" and a short hash of its path. The instance names the server's local socket,
// so servers with different states live side by side, and the sub-commands given the same
// state file (or none) reach that server and no other.
#pragma once

#include <string>
#include <vector>

// The state file of this user's default server: /var/lib/quillpress-app.state for root,
// ~/.config/quillpress-app.state otherwise.
std::string defaultStateFile();

// The instance name of the server that keeps its state in `stateFile`.
std::string instanceName(const std::string& stateFile);

// The local socket of an instance, as PAPPL names it for the user running it.
std::string localSocketPath(const std::string& instance);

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
