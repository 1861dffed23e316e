// SPDX-License-Identifier: Apache-2.0
#include "app/printerdevice.h"

#include <string>
#include <vector>

namespace {

// What a printer has besides its driver's capabilities, copied before it is deleted.
struct PrinterRecord {
  int id = 0;
  // Copies of their own, because recreate uses them after the printer they came from is deleted.
  std::string name, driver, deviceId, deviceUri;
  pappl_pr_driver_data_t data{};
  std::vector<std::pair<std::string, std::string>> vendorDefaults;
  pappl_contact_t contact{};
  // Empty stands for a value the printer does not have; orNull turns it back into null.
  std::string dnssdName, geoLocation, location, organization, organizationalUnit, printGroup;
  int maxActive = 0, maxCompleted = 0, maxPreserved = 0, nextJobId = 0, impressions = 0;
  bool isDefault = false;
};

// Calls one of PAPPL's getters that fill a buffer, and returns a copy so that nothing points at
// the local buffer. A null result becomes an empty string.
std::string text(char* (*get)(pappl_printer_t*, char*, size_t), pappl_printer_t* printer) {
  char buffer[1024];
  const char* value = get(printer, buffer, sizeof buffer);
  return value ? value : "";
}

// The pointer is into `value`, so it holds only as long as that string lives unchanged.
const char* orNull(const std::string& value) {
  return value.empty() ? nullptr : value.c_str();
}

PrinterRecord recordOf(pappl_printer_t* printer) {
  PrinterRecord r;
  r.id = papplPrinterGetID(printer);
  r.name = papplPrinterGetName(printer);
  r.driver = papplPrinterGetDriverName(printer);
  // A std::string cannot be assigned from null, so a printer without a device ID keeps the empty
  // string.
  if (const char* id = papplPrinterGetDeviceID(printer)) r.deviceId = id;
  r.deviceUri = papplPrinterGetDeviceURI(printer);
  papplPrinterGetDriverData(printer, &r.data);
  // The vendor options' defaults live in the driver attributes as NAME-default.
  ipp_t* attributes = papplPrinterGetDriverAttributes(printer);
  for (int i = 0; i < r.data.num_vendor; ++i) {
    const std::string name = r.data.vendor[i];
    // The zero tag matches any value type. An option TonerSave would be looked up as
    // TonerSave-default and recorded as TonerSave; options without such an attribute are left out.
    if (ipp_attribute_t* a =
            ippFindAttribute(attributes, (name + "-default").c_str(), IPP_TAG_ZERO)) {
      char value[1024];
      // Kept as text, the form in which cupsAddOption takes it in recreate.
      ippAttributeString(a, value, sizeof value);
      r.vendorDefaults.emplace_back(name, value);
    }
  }
  // The values have been copied into strings, so the attributes can go.
  ippDelete(attributes);
  papplPrinterGetContact(printer, &r.contact);
  r.dnssdName = text(papplPrinterGetDNSSDName, printer);
  r.geoLocation = text(papplPrinterGetGeoLocation, printer);
  r.location = text(papplPrinterGetLocation, printer);
  r.organization = text(papplPrinterGetOrganization, printer);
  r.organizationalUnit = text(papplPrinterGetOrganizationalUnit, printer);
  r.printGroup = text(papplPrinterGetPrintGroup, printer);
  r.maxActive = papplPrinterGetMaxActiveJobs(printer);
  r.maxCompleted = papplPrinterGetMaxCompletedJobs(printer);
  r.maxPreserved = papplPrinterGetMaxPreservedJobs(printer);
  r.nextJobId = papplPrinterGetNextJobID(printer);
  r.impressions = papplPrinterGetImpressionsCompleted(printer);
  // Has to be asked while the printer still exists, since recreate restores the default from this
  // flag.
  r.isDefault = papplSystemGetDefaultPrinterID(papplPrinterGetSystem(printer)) == r.id;
  return r;
}

// Makes the printer from the record on `deviceUri` and puts its settings back. moveToDevice may
// call it twice with one record, so the record has to outlast a failed first call.
pappl_printer_t* recreate(pappl_system_t* system, PrinterRecord& r, const char* deviceUri) {
  // The new printer takes the old one's name and ID, so the old one has to be deleted before this.
  pappl_printer_t* printer = papplPrinterCreate(system, r.id, r.name.c_str(), r.driver.c_str(),
                                                orNull(r.deviceId), deviceUri);
  if (!printer) return nullptr;
  cups_option_t* vendor = nullptr;
  int count = 0;
  // cupsAddOption may move the array and returns the new count, so both are carried from call to
  // call. Without vendor options they stay null and 0.
  for (const auto& [name, value] : r.vendorDefaults)
    count = cupsAddOption(name.c_str(), value.c_str(), count, &vendor);
  papplPrinterSetDriverDefaults(printer, &r.data, count, vendor);
  cupsFreeOptions(count, vendor);
  // The loaded media are put back by a call of their own, one entry for each source.
  papplPrinterSetReadyMedia(printer, r.data.num_source, r.data.media_ready);
  papplPrinterSetContact(printer, &r.contact);
  papplPrinterSetDNSSDName(printer, orNull(r.dnssdName));
  papplPrinterSetGeoLocation(printer, orNull(r.geoLocation));
  papplPrinterSetLocation(printer, orNull(r.location));
  papplPrinterSetOrganization(printer, orNull(r.organization));
  papplPrinterSetOrganizationalUnit(printer, orNull(r.organizationalUnit));
  papplPrinterSetPrintGroup(printer, orNull(r.printGroup));
  papplPrinterSetMaxActiveJobs(printer, r.maxActive);
  papplPrinterSetMaxCompletedJobs(printer, r.maxCompleted);
  papplPrinterSetMaxPreservedJobs(printer, r.maxPreserved);
  // Job numbering goes on where the old printer stopped instead of starting over.
  papplPrinterSetNextJobID(printer, r.nextJobId);
  papplPrinterSetImpressionsCompleted(printer, r.impressions);
  if (r.isDefault) papplSystemSetDefaultPrinterID(system, r.id);
  return printer;
}

}  // namespace

std::string whyDeviceCannotChange(pappl_printer_t* printer, const char* deviceUri) {
  // A null URI gets the same answer as an unsupported one, shown as an empty name. Passing these
  // checks does not promise that the printer can be created, so moveToDevice may still fail.
  if (!deviceUri || !papplDeviceIsSupported(deviceUri))
    return std::string("Unsupported device URI '") + (deviceUri ? deviceUri : "") + "'.";
  if (papplPrinterGetNumberOfActiveJobs(printer) > 0)
    return "The printer has jobs that have not ended; change its device once they have.";
  return {};
}

pappl_printer_t* moveToDevice(pappl_printer_t* printer, const char* deviceUri) {
  // The record and the system have to be fetched before the deletion, after which `printer` must
  // not be used.
  PrinterRecord record = recordOf(printer);
  pappl_system_t* system = papplPrinterGetSystem(printer);
  papplPrinterDelete(printer);
  if (pappl_printer_t* moved = recreate(system, record, deviceUri)) return moved;
  // The result is dropped: null tells the caller that the move failed. The printer on the old
  // device is a new object, so the caller's pointer is stale in this case too.
  recreate(system, record, record.deviceUri.c_str());
  return nullptr;
}
