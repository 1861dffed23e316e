// SPDX-License-Identifier: Apache-2.0
// Accounts of a test's own, made as root and removed when the object goes away: a group of
// administrators, an administrator in it, an ordinary user outside it (both with one password),
// and a PAM service that checks passwords against the system's accounts.
#pragma once

#include <string>
#include <vector>

class TestAccounts {
 public:
  TestAccounts();
  ~TestAccounts();
  TestAccounts(const TestAccounts&) = delete;
  TestAccounts& operator=(const TestAccounts&) = delete;

  // False with `error()` when the accounts could not be made (not root, no useradd).
  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& group() const { return group_; }
  const std::string& administrator() const { return administrator_; }
  const std::string& ordinaryUser() const { return ordinaryUser_; }
  const std::string& password() const { return password_; }
  // The value of an "Authorization: Basic" field for the user with this password.
  static std::string basic(const std::string& user, const std::string& password);
  // The server settings that make a server use these accounts' PAM service and group.
  std::vector<std::string> serverSettings() const;
  // The user and group ids of an account, -1 when there is none.
  static int uidOf(const std::string& user);
  static int gidOf(const std::string& user);

 private:
  std::string group_, administrator_, ordinaryUser_, password_ = "Pass-Word-31";
  std::string pamService_, pamFile_;
  std::string error_;
};
