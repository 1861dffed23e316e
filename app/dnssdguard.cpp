// SPDX-License-Identifier: Apache-2.0
// PAPPL 1.3's device discovery browses DNS-SD with the avahi client it keeps, and hands avahi a
// null client where no avahi daemon (or no system bus) answers; avahi then aborts the server on
// an assertion. Any request that lists devices (Find-Devices, over the local socket too) would
// end the server. This definition comes before avahi's own in the program: without a client it
// fails as avahi does for a client that cannot browse, and PAPPL lists the other devices.
#include <avahi-client/lookup.h>
#include <dlfcn.h>

extern "C" AvahiServiceBrowser* avahi_service_browser_new(
    AvahiClient* client, AvahiIfIndex interface, AvahiProtocol protocol, const char* type,
    const char* domain, AvahiLookupFlags flags, AvahiServiceBrowserCallback callback,
    void* userdata) {
  using Browse =
      AvahiServiceBrowser* (*)(AvahiClient*, AvahiIfIndex, AvahiProtocol, const char*, const char*,
                               AvahiLookupFlags, AvahiServiceBrowserCallback, void*);
  static const auto avahi = reinterpret_cast<Browse>(dlsym(RTLD_NEXT, "avahi_service_browser_new"));
  if (!client || !avahi) return nullptr;
  return avahi(client, interface, protocol, type, domain, flags, callback, userdata);
}
