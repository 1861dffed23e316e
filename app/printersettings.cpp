// SPDX-License-Identifier: Apache-2.0
#include "app/printersettings.h"

#include <cstring>
#include <string>
#include <utility>

#include "app/printerdevice.h"

namespace {

// applyText takes the last of these in its final else, so a name added here needs a branch there.
constexpr const char* kTextSettings[] = {"printer-location", "printer-organization",
                                         "printer-organizational-unit"};

// The values are bits, so that sidesValue can test them against the printer's supported set.
constexpr std::pair<const char*, pappl_sides_t> kSides[] = {
    {"one-sided", PAPPL_SIDES_ONE_SIDED},
    {"two-sided-long-edge", PAPPL_SIDES_TWO_SIDED_LONG_EDGE},
    {"two-sided-short-edge", PAPPL_SIDES_TWO_SIDED_SHORT_EDGE},
};

bool isTextSetting(const char* name) {
  for (const char* text : kTextSettings)
    if (!std::strcmp(name, text)) return true;
  return false;
}

// The sides value of a keyword the printer supports, or 0.
unsigned sidesValue(const char* keyword, pappl_sides_t supported) {
  // A null or unknown keyword, or one whose bit is not in `supported`, ends at 0, which the caller
  // takes as a refusal.
  for (const auto& [text, value] : kSides)
    if (keyword && !std::strcmp(keyword, text) && (supported & value)) return value;
  return 0;
}

// `name` has to have passed isTextSetting, because any name not compared here is stored as the
// organizational unit.
void applyText(pappl_printer_t* printer, const char* name, const char* value) {
  if (!std::strcmp(name, "printer-location"))
    papplPrinterSetLocation(printer, value);
  else if (!std::strcmp(name, "printer-organization"))
    papplPrinterSetOrganization(printer, value);
  else
    papplPrinterSetOrganizationalUnit(printer, value);
}

// `printer` is the one the request names by its printer-uri: PAPPL's client record does not
// point at it, so it may be made again on another device.
void setPrinterSettings(pappl_client_t* client, pappl_printer_t* printer) {
  // CONTINUE means the client may go on; any other status is itself the answer.
  if (const http_status_t status = papplClientIsAuthorized(client);
      status != HTTP_STATUS_CONTINUE) {
    papplClientRespond(client, status, nullptr, nullptr, 0, 0);
    return;
  }
  ipp_t* request = papplClientGetRequest(client);
  pappl_pr_driver_data_t data;
  // Starting from the current data means that only the sides default differs when it is written
  // back.
  papplPrinterGetDriverData(printer, &data);
  // Every attribute is checked before any is applied: a request is taken whole or not at all.
  bool valid = true, sidesGiven = false;
  // Points into the request's own storage, so it is good only while the request is.
  const char* device = nullptr;
  for (ipp_attribute_t* a = ippFirstAttribute(request); a; a = ippNextAttribute(request)) {
    const char* name = ippGetName(a);
    // Operation attributes address the request and are not settings; attributes without a name
    // separate groups.
    if (ippGetGroupTag(a) == IPP_TAG_OPERATION || !name) continue;
    const ipp_tag_t tag = ippGetValueTag(a);
    // A setting has to be in the printer group with exactly one value; anything else is reported
    // as unsupported.
    bool ok = ippGetGroupTag(a) == IPP_TAG_PRINTER && ippGetCount(a) == 1;
    if (ok && !std::strcmp(name, "sides-default")) {
      const unsigned sides = tag == IPP_TAG_KEYWORD
                                 ? sidesValue(ippGetString(a, 0, nullptr), data.sides_supported)
                                 : 0;
      ok = sides != 0;
      if (ok) data.sides_default = static_cast<pappl_sides_t>(sides);
      // Set for a refused value too, but `valid` then ends the request before it is used.
      sidesGiven = true;
    } else if (ok && !std::strcmp(name, "device-uri")) {
      // A value that is not a URI becomes null, which whyDeviceCannotChange refuses.
      device = tag == IPP_TAG_URI ? ippGetString(a, 0, nullptr) : nullptr;
      const std::string why = whyDeviceCannotChange(printer, device);
      if (!why.empty()) {
        papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_POSSIBLE, "%s", why.c_str());
        return;
      }
    } else if (ok) {
      ok = isTextSetting(name) && (tag == IPP_TAG_TEXT || tag == IPP_TAG_TEXTLANG);
    }
    // The loop goes on after a refusal, so that further unsupported attributes are reported as
    // well.
    if (!ok) {
      papplClientRespondIPPUnsupported(client, a);
      valid = false;
    }
  }
  if (!valid) return;
  // Naming the device the printer already has is no move, which saves deleting it and making it
  // again.
  if (device && !std::strcmp(device, papplPrinterGetDeviceURI(printer))) device = nullptr;
  // Moved before the other settings are applied, because the move replaces the printer: from here
  // on `printer` is the new one, and the old pointer is dead. After a failure it is null and
  // nothing else is applied.
  if (device && !(printer = moveToDevice(printer, device))) {
    papplClientRespondIPP(client, IPP_STATUS_ERROR_INTERNAL,
                          "The printer cannot use the device '%s'; it keeps its device.", device);
    return;
  }
  if (sidesGiven && !papplPrinterSetDriverDefaults(printer, &data, 0, nullptr)) {
    papplClientRespondIPP(client, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES,
                          "One or more attribute values were not supported.");
    return;
  }
  // The first pass has established that each text setting here holds a single text value, so this
  // one only applies them.
  for (ipp_attribute_t* a = ippFirstAttribute(request); a; a = ippNextAttribute(request))
    if (ippGetGroupTag(a) == IPP_TAG_PRINTER && isTextSetting(ippGetName(a))) {
      // An empty text is passed on as null, just as orNull does when a printer is made again.
      const char* value = ippGetString(a, 0, nullptr);
      applyText(printer, ippGetName(a), value && *value ? value : nullptr);
    }
  papplClientRespondIPP(client, IPP_STATUS_OK, "Printer attributes set.");
}

}  // namespace

// These names have to stay in step with those setPrinterSettings accepts, or a setting sent to the
// system would be refused there.
bool isSystemPrinterSetting(const std::string& attribute) {
  return attribute == "sides-default" || attribute == "device-uri" ||
         isTextSetting(attribute.c_str());
}

bool handleSystemOperation(pappl_client_t* client, void* /*unused*/) {
  ipp_t* request = papplClientGetRequest(client);
  // Both conditions are tested before anything is answered, so false leaves the request untouched
  // for PAPPL. Every later path answers the client and returns true.
  if (ippGetOperation(request) != IPP_OP_SET_PRINTER_ATTRIBUTES ||
      !ippFindAttribute(request, "system-uri", IPP_TAG_URI))
    return false;
  // Changing a printer is for administrators.
  if (const http_status_t status = papplClientIsAuthorized(client); status != HTTP_STATUS_CONTINUE)
    return papplClientRespond(client, status, nullptr, nullptr, 0, 0), true;
  pappl_printer_t* printer = papplClientGetPrinter(client);
  // PAPPL finds the printer by printer-id; a printer created since the server started announces
  // printer-id 0 until a restart, so it is also found by its printer-uri.
  char scheme[32], user[256], host[256], resource[256];
  int port = 0;
  // Without a printer-uri this is null and the second search is skipped.
  const char* uri = ippGetString(ippFindAttribute(request, "printer-uri", IPP_TAG_URI), 0, nullptr);
  // Statuses below OK are errors, while those above it still give usable parts. Only the resource
  // path is used to find the printer.
  if (!printer && uri &&
      httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, user, sizeof user, host,
                      sizeof host, &port, resource, sizeof resource) >= HTTP_URI_STATUS_OK)
    printer = papplSystemFindPrinter(papplClientGetSystem(client), resource, 0, nullptr);
  // A printer found by printer-id is the one the client record points at, and moveToDevice would
  // delete it while PAPPL still holds it. So device-uri is refused for it and accepted only when
  // the printer was found by its printer-uri.
  if (!printer)
    papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_FOUND, "No such printer.");
  else if (printer == papplClientGetPrinter(client) &&
           ippFindAttribute(request, "device-uri", IPP_TAG_ZERO))
    papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_POSSIBLE,
                          "Name the printer by its printer-uri to change its device.");
  else
    setPrinterSettings(client, printer);
  return true;
}
