// SPDX-License-Identifier: Apache-2.0
// The DNS-SD TXT records PAPPL 1.3 registers for a printer, without the "mopria-certified" key
// it puts in every one: no certification program has tested these printers. PAPPL hands each
// record to Avahi's avahi_entry_group_add_service_strlst, which the program takes first.
#pragma once

#if __has_include(<avahi-client/publish.h>)
#define QP_HAVE_AVAHI 1
#include <avahi-common/strlst.h>

#include <vector>

// Takes the entries of keys the printers cannot claim out of a TXT record for as long as it
// lives, and puts them back in their places after (the list stays its owner's to free).
class UnclaimedTxt {
 public:
  explicit UnclaimedTxt(AvahiStringList** txt);
  ~UnclaimedTxt();
  UnclaimedTxt(const UnclaimedTxt&) = delete;
  UnclaimedTxt& operator=(const UnclaimedTxt&) = delete;

 private:
  struct Taken {
    AvahiStringList** at;
    AvahiStringList* entry;
  };
  std::vector<Taken> taken_;
};

#endif
