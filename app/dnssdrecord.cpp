// SPDX-License-Identifier: Apache-2.0
#include "app/dnssdrecord.h"

#ifdef QP_HAVE_AVAHI
#include <avahi-client/publish.h>
#include <dlfcn.h>

#include <cstring>

namespace {

bool isClaim(const AvahiStringList* entry) {
  constexpr const char kKey[] = "mopria-certified=";
  // The key's length leaves out the terminating NUL; the size is tested first so that memcmp never
  // reads past a shorter entry.
  return entry->size >= sizeof kKey - 1 && !std::memcmp(entry->text, kKey, sizeof kKey - 1);
}

}  // namespace

// Walks the links rather than the entries, so that removing the first entry simply moves the
// list's head.
UnclaimedTxt::UnclaimedTxt(AvahiStringList** txt) {
  for (AvahiStringList** at = txt; *at;) {
    if (isClaim(*at)) {
      // `at` stays where it is, so neighbouring claims are saved with the same link.
      taken_.push_back({at, *at});
      *at = (*at)->next;
    } else {
      at = &(*at)->next;
    }
  }
}

UnclaimedTxt::~UnclaimedTxt() {
  // Last taken goes back first: with X and Y both taken after A, Y returns as A-Y, then X as
  // A-X-Y. The links must not have changed in between.
  for (auto it = taken_.rbegin(); it != taken_.rend(); ++it) {
    it->entry->next = *it->at;
    *it->at = it->entry;
  }
}

extern "C" int avahi_entry_group_add_service_strlst(AvahiEntryGroup* group, AvahiIfIndex interface,
                                                    AvahiProtocol protocol, AvahiPublishFlags flags,
                                                    const char* name, const char* type,
                                                    const char* domain, const char* host,
                                                    uint16_t port, AvahiStringList* txt) {
  using AddService =
      int (*)(AvahiEntryGroup*, AvahiIfIndex, AvahiProtocol, AvahiPublishFlags, const char*,
              const char*, const char*, const char*, uint16_t, AvahiStringList*);
  static const auto avahi =
      reinterpret_cast<AddService>(dlsym(RTLD_NEXT, "avahi_entry_group_add_service_strlst"));
  if (!avahi) return -1;
  // Changes this function's own head pointer but the caller's entries; they are relinked on
  // return, after Avahi has read the list.
  const UnclaimedTxt unclaimed(&txt);
  return avahi(group, interface, protocol, flags, name, type, domain, host, port, txt);
}

#endif
