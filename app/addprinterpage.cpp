// SPDX-License-Identifier: Apache-2.0
// The Add Printer page: lists the devices, takes the form and adds the printer.
#include "app/addprinterpage.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/access.h"

namespace {

// Serves the /addprinter page, with one callback both drawing the form and taking its submission.
// A POST goes to addPrinter, which fills the Form, has deviceOf turn it into a device URI and
// creates the printer; success ends in a redirect. A failure leaves its reason in `status`, and
// the page is drawn again with that message and the submitted values put back. PageData carries
// the system and the driver list from registration to the callback.
struct PageData {
  pappl_system_t* system;
  const std::vector<pappl_pr_driver_t>* drivers;
};

// The submitted values, kept so a refused form can be redrawn. `device` stays as posted
// ("URI|DEVICE-ID" or "socket"); `deviceId` is filled in by deviceOf.
struct Form {
  std::string name, driver, device, deviceId, host;
};

// The device URI of the form: the one chosen ("URI|DEVICE-ID"), or socket://HOST[:PORT] for a
// network printer. Empty with `status` when there is none.
std::string deviceOf(Form& form, std::string* status) {
  if (form.device != "socket") {
    // The first bar splits, so further bars stay in the device ID.
    if (const size_t bar = form.device.find('|'); bar != std::string::npos) {
      form.deviceId = form.device.substr(bar + 1);
      return form.device.substr(0, bar);
    }
    return form.device;
  }
  std::string host = form.host;
  int port = 9100;
  // The last colon starts a port only if no ']' follows it: "[::1]" keeps 9100, while "[::1]:9101"
  // gives 9101.
  if (const size_t colon = host.rfind(':');
      colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    char* end = nullptr;
    port = static_cast<int>(strtol(host.c_str() + colon + 1, &end, 10));
    // `*end` catches trailing text as in "9100x"; "host:" has no digits, parses as 0 and is
    // refused too.
    if (*end || port <= 0 || port > 65535) {
      *status = "Bad port number.";
      return {};
    }
    host.erase(colon);
  }
  if (host.empty()) {
    *status = "Please enter a hostname or IP address for the printer.";
    return {};
  }
  // front() and back() need a non-empty host, so the check above must come first. "[::1]" becomes
  // "::1", as httpAssembleURI adds the brackets of an IPv6 address itself.
  if (host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  char uri[1024];
  httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "socket", nullptr, host.c_str(), port, "/");
  return uri;
}

// Adds the printer of a submitted form; true once the client is sent to its page, else false
// with `status`.
bool addPrinter(pappl_client_t* client, pappl_system_t* system, Form& form, std::string* status) {
  cups_option_t* options = nullptr;
  const int count = papplClientGetForm(client, &options);
  // papplClientIsValidForm checks the session token that papplClientHTMLStartForm puts into the
  // form.
  if (count == 0 || !papplClientIsValidForm(client, count, options)) {
    *status = count == 0 ? "Invalid form data." : "Invalid form submission.";
    cupsFreeOptions(count, options);
    return false;
  }
  auto value = [&](const char* name) {
    const char* text = cupsGetOption(name, count, options);
    return std::string(text ? text : "");
  };
  // value() copies each text, a missing field becoming empty, so the Form outlives the options
  // freed next; value() must not be called after that.
  form = {value("printer_name"), value("driver_name"), value("device_uri"), {}, value("hostname")};
  cupsFreeOptions(count, options);
  const std::string uri = deviceOf(form, status);
  // `status` must be empty on entry. Testing it before the URI keeps a message such as "Bad port
  // number." from being replaced by "Please select a device."
  if (!status->empty()) return false;
  if (form.name.empty()) {
    *status = "Please enter a printer name.";
    return false;
  }
  if (uri.empty()) {
    *status = "Please select a device.";
    return false;
  }
  if (form.driver.empty()) {
    *status = "Please select a driver.";
    return false;
  }
  // A client can post a URI the list never offered, so the scheme is checked here again;
  // isPrinterDevice writes the reason into `status`.
  if (!isPrinterDevice(uri.c_str(), status)) return false;
  pappl_printer_t* printer =
      papplPrinterCreate(system, 0, form.name.c_str(), form.driver.c_str(),
                         form.deviceId.empty() ? nullptr : form.deviceId.c_str(), uri.c_str());
  // On failure errno picks the message below, so no call that may change it belongs between the
  // creation and that choice.
  if (printer) {
    char path[1024];
    papplPrinterGetPath(printer, nullptr, path, sizeof path);
    papplClientRespondRedirect(client, HTTP_STATUS_FOUND, path);
    return true;
  }
  *status = errno == EEXIST   ? "A printer with that name already exists."
            : errno == EINVAL ? "Printer names must start with a letter or underscore and cannot "
                                "contain special characters."
            : errno == EIO    ? "Unable to use that driver."
                              : std::strerror(errno);
  return false;
}

// What the device callback needs; both pointers refer to addPrinterPage's locals, which last until
// papplDeviceList returns.
struct Listing {
  pappl_client_t* client;
  const std::string* chosen;
};

bool addPrinterPage(pappl_client_t* client, void* data) {
  const PageData& page = *static_cast<const PageData*>(data);
  // A refused client has already been answered, so the request counts as handled.
  if (!papplClientHTMLAuthorize(client)) return true;
  std::string status;
  Form form;
  if (papplClientGetMethod(client) == HTTP_STATE_POST &&
      addPrinter(client, page.system, form, &status))
    return true;

  if (!papplClientRespond(client, HTTP_STATUS_OK, nullptr, "text/html", 0, 0)) return false;
  papplClientHTMLHeader(client, "Add Printer", 0);
  papplClientHTMLPuts(client,
                      "    <div class=\"content\">\n      <div class=\"row\">\n"
                      "        <div class=\"col-12\">\n          <h1 class=\"title\">Add "
                      "Printer</h1>\n");
  if (!status.empty())
    papplClientHTMLPrintf(client, "          <div class=\"banner\">%s</div>\n", status.c_str());
  // File devices are not searched for, since isPrinterDevice would refuse them on submission.
  pappl_devtype_t types = PAPPL_DEVTYPE_ALL & ~PAPPL_DEVTYPE_FILE;
  if (!dnsSdAvailable()) {
    // PAPPL's DNS-SD browser aborts the server when no avahi daemon answers.
    types &= ~PAPPL_DEVTYPE_DNS_SD;
    papplClientHTMLPuts(client,
                        "          <p class=\"dnssd-unavailable\">DNS-SD is unavailable (no avahi "
                        "daemon runs): printers that announce themselves on the network are not "
                        "listed; add them by their host name.</p>\n");
  }
  papplClientHTMLStartForm(client, papplClientGetURI(client), false);
  // papplClientHTMLPrintf escapes its string arguments for HTML, which the echoed form values rely
  // on; papplClientHTMLPuts writes its text as it is.
  papplClientHTMLPrintf(
      client,
      "          <table class=\"form\">\n            <tbody>\n"
      "              <tr><th><label for=\"printer_name\">Name:</label></th><td><input "
      "type=\"text\" name=\"printer_name\" placeholder=\"Name of printer\" value=\"%s\" "
      "required></td></tr>\n"
      "              <tr><th><label for=\"device_uri\">Device:</label></th><td><select "
      "name=\"device_uri\" id=\"device_uri\"><option value=\"\">Select Device</option>",
      form.name.c_str());
  Listing listing{client, &form.device};
  // The callback writes options straight into the select element opened above, so the search must
  // run before that element is closed.
  papplDeviceList(
      types,
      [](const char* info, const char* uri, const char* id, void* data) {
        const Listing& listing = *static_cast<const Listing*>(data);
        // The bar is added even without a device ID. The whole text is compared with the posted
        // one to reselect the device after a failure.
        const std::string value = std::string(uri) + "|" + (id ? id : "");
        papplClientHTMLPrintf(listing.client, "<option value=\"%s\"%s>%s</option>", value.c_str(),
                              *listing.chosen == value ? " selected" : "", info);
        // False continues the listing; true would end it at this device.
        return false;
      },
      &listing, papplLogDevice, page.system);
  papplClientHTMLPrintf(
      client,
      "<option value=\"socket\"%s>Network Printer</option></select></td></tr>\n"
      "              <tr><th><label for=\"hostname\">Hostname/IP Address:</label></th><td><input "
      "type=\"text\" name=\"hostname\" id=\"hostname\" placeholder=\"IP address or hostname\" "
      "value=\"%s\"></td></tr>\n"
      "              <tr><th><label for=\"driver_name\">Driver Name:</label></th><td><select "
      "name=\"driver_name\"><option value=\"\">Select Driver</option>",
      form.device == "socket" ? " selected" : "", form.host.c_str());
  for (const pappl_pr_driver_t& driver : *page.drivers)
    papplClientHTMLPrintf(client, "<option value=\"%s\"%s>%s</option>", driver.name,
                          form.driver == driver.name ? " selected" : "", driver.description);
  papplClientHTMLPuts(client,
                      "</select></td></tr>\n"
                      "              <tr><th></th><td><input type=\"submit\" value=\"Add "
                      "Printer\"></td></tr>\n"
                      "            </tbody></table>\n          </form>\n"
                      "        </div>\n      </div>\n    </div>\n");
  papplClientHTMLFooter(client);
  return true;
}

}  // namespace

void addAddPrinterPage(pappl_system_t* system, const std::vector<pappl_pr_driver_t>* drivers) {
  // Static because PAPPL keeps the pointer for later requests. There is one instance, so another
  // call would also change the data of the page registered before.
  static PageData page;
  page = {system, drivers};
  // PAPPL keeps the first page added for a path: this one comes before its own.
  papplSystemAddResourceCallback(system, "/addprinter", "text/html", addPrinterPage, &page);
}
