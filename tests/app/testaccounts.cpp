// SPDX-License-Identifier: Apache-2.0
#include "tests/app/testaccounts.h"

#include <cups/cups.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/filterrun.h"

namespace {

// Makes system accounts for one test by running the system's account tools, and removes them
// again. The constructor derives the names, writes the PAM service file and runs the tools in
// order; the first failure leaves its text in error_, which is what ready() looks at.
// serverSettings() hands the service and group to a server, and the destructor takes everything
// down.
bool run(const std::vector<std::string>& args, const std::string& input, std::string* error) {
  FilterCall call;
  call.program = args[0];
  call.args.assign(args.begin() + 1, args.end());
  call.input = input;
  const FilterRun done = runFilter(call);
  if (done.status != 0) *error = args[0] + " " + args[1] + ": " + done.err;
  return done.status == 0;
}

}  // namespace

TestAccounts::TestAccounts() {
  // The process id keeps test programs running at the same time from using each other's accounts.
  const std::string tag = std::to_string(getpid());
  group_ = "qptestadm" + tag;
  administrator_ = "qptestadm" + tag;
  ordinaryUser_ = "qptestusr" + tag;
  pamService_ = "quillpress-test-" + tag;
  pamFile_ = "/etc/pam.d/" + pamService_;
  if (geteuid() != 0) {
    error_ = "making accounts takes root";
    return;
  }
  writeFile(pamFile_, "auth required pam_unix.so\naccount required pam_unix.so\n");
  // Each step runs only if the one before it succeeded, as the administrator needs the group and
  // chpasswd needs both users.
  run({"/usr/sbin/groupadd", group_}, "", &error_) &&
      run({"/usr/sbin/useradd", "-M", "-N", "-g", group_, "-s", "/usr/sbin/nologin",
           administrator_},
          "", &error_) &&
      run({"/usr/sbin/useradd", "-M", "-N", "-g", "nogroup", "-s", "/usr/sbin/nologin",
           ordinaryUser_},
          "", &error_) &&
      run({"/usr/sbin/chpasswd"},
          administrator_ + ":" + password_ + "\n" + ordinaryUser_ + ":" + password_ + "\n",
          &error_);
}

TestAccounts::~TestAccounts() {
  if (geteuid() != 0) return;
  std::string ignored;
  // The users go before the group, because groupdel refuses a group that is still some user's
  // primary one.
  run({"/usr/sbin/userdel", administrator_}, "", &ignored);
  run({"/usr/sbin/userdel", ordinaryUser_}, "", &ignored);
  run({"/usr/sbin/groupdel", group_}, "", &ignored);
  std::error_code ec;
  std::filesystem::remove(pamFile_, ec);
}

std::string TestAccounts::basic(const std::string& user, const std::string& password) {
  const std::string plain = user + ":" + password;
  char encoded[512];
  httpEncode64_2(encoded, sizeof encoded, plain.c_str(), static_cast<int>(plain.size()));
  return encoded;
}

std::vector<std::string> TestAccounts::serverSettings() const {
  return {"auth-service=" + pamService_, "admin-group=" + group_};
}

int TestAccounts::uidOf(const std::string& user) {
  const passwd* entry = getpwnam(user.c_str());
  return entry ? static_cast<int>(entry->pw_uid) : -1;
}

int TestAccounts::gidOf(const std::string& user) {
  const passwd* entry = getpwnam(user.c_str());
  return entry ? static_cast<int>(entry->pw_gid) : -1;
}
