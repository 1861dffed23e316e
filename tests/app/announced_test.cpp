// SPDX-License-Identifier: Apache-2.0
// What the printers announce where PAPPL 1.3 makes the attributes and the DNS-SD records: driver
// attributes that take the place of PAPPL's, and TXT records without a certification claim.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/attributereplace.h"
#include "app/dnssdrecord.h"

namespace {

std::vector<std::string> names(ipp_t* attrs) {
  std::vector<std::string> found;
  for (ipp_attribute_t* a = ippFirstAttribute(attrs); a; a = ippNextAttribute(attrs))
    if (ippGetName(a)) found.emplace_back(ippGetName(a));
  return found;
}

// What PAPPL makes, the driver's replacing attributes copied behind it, and the printer's
// attributes copied from there into a response.
TEST(ReplacingAttributes, TakeThePlaceOfAttributesOfTheirNameAndRemoveWhatTheyName) {
  ipp_t* pappl = ippNew();
  ippAddInteger(pappl, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-id", 0);
  ippAddString(pappl, IPP_TAG_PRINTER, IPP_TAG_TEXT, "mopria-certified", nullptr, "1.3");
  ippAddString(pappl, IPP_TAG_PRINTER, IPP_TAG_KEYWORD, "print-scaling-default", nullptr, "auto");
  ipp_t* driver = ippNew();
  ippAddInteger(driver, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-id", 7);
  addRemoval(driver, "mopria-certified");
  markReplacing(driver);

  ipp_t* printer = ippNew();
  ASSERT_TRUE(ippCopyAttributes(printer, pappl, 0, nullptr, nullptr));
  ASSERT_TRUE(ippCopyAttributes(printer, driver, 0, nullptr, nullptr));
  EXPECT_EQ(ippGetInteger(ippFindAttribute(printer, "printer-id", IPP_TAG_INTEGER), 0), 7);
  EXPECT_EQ(ippFindAttribute(printer, "mopria-certified", IPP_TAG_TEXT), nullptr);
  EXPECT_NE(ippFindAttribute(printer, "print-scaling-default", IPP_TAG_KEYWORD), nullptr);

  // A response gets PAPPL's static attributes first, then the printer's: the replacing ones win
  // there too, and neither the mark nor the removals reach the client.
  ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
  ipp_t* response = ippNewResponse(request);
  ippAddInteger(response, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-id", 0);
  ippAddString(response, IPP_TAG_PRINTER, IPP_TAG_TEXT, "mopria-certified", nullptr, "1.3");
  ASSERT_TRUE(ippCopyAttributes(response, printer, 0, nullptr, nullptr));
  EXPECT_EQ(names(response),
            (std::vector<std::string>{"attributes-charset", "attributes-natural-language",
                                      "print-scaling-default", "printer-id"}));
  EXPECT_EQ(ippGetInteger(ippFindAttribute(response, "printer-id", IPP_TAG_INTEGER), 0), 7);

  // A copy that filters by name replaces only what it copies; unmarked copies add as libcups does.
  ipp_t* some = ippNew();
  ippAddInteger(some, IPP_TAG_PRINTER, IPP_TAG_INTEGER, "printer-id", 0);
  ASSERT_TRUE(ippCopyAttributes(
      some, printer, 0,
      [](void*, ipp_t*, ipp_attribute_t* a) -> int {
        return strcmp(ippGetName(a), "printer-id") != 0;
      },
      nullptr));
  EXPECT_EQ(ippGetInteger(ippFindAttribute(some, "printer-id", IPP_TAG_INTEGER), 0), 0);
  ASSERT_TRUE(ippCopyAttributes(some, pappl, 0, nullptr, nullptr));
  int ids = 0;
  for (const std::string& name : names(some)) ids += name == "printer-id";
  EXPECT_EQ(ids, 2);
  for (ipp_t* attrs : {pappl, driver, printer, request, response, some}) ippDelete(attrs);
}

#ifdef QP_HAVE_AVAHI
// A TXT record as PAPPL builds it, an entry a key, the first entry last added.
struct Txt {
  std::vector<AvahiStringList*> entries;
  AvahiStringList* head = nullptr;
  explicit Txt(const std::vector<std::string>& texts) {
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      auto* entry =
          static_cast<AvahiStringList*>(std::calloc(1, sizeof(AvahiStringList) + it->size()));
      entry->size = it->size();
      std::memcpy(entry->text, it->data(), it->size());
      entry->next = head;
      head = entry;
      entries.push_back(entry);
    }
  }
  ~Txt() {
    for (AvahiStringList* entry : entries) std::free(entry);
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const AvahiStringList* e = head; e; e = e->next)
      out.emplace_back(reinterpret_cast<const char*>(e->text), e->size);
    return out;
  }
};

TEST(DnssdRecord, TheCertificationClaimIsLeftOutAndPutBackAfter) {
  const std::vector<std::vector<std::string>> records = {
      {"txtvers=1", "mopria-certified=1.3", "product=(KAVRO Contone Color)"},
      {"mopria-certified=1.3", "txtvers=1"},
      {"txtvers=1", "mopria-certified=1.3"},
      {"txtvers=1", "priority=0"},
  };
  for (const std::vector<std::string>& record : records) {
    Txt txt(record);
    std::vector<std::string> without;
    for (const std::string& text : record)
      if (text.rfind("mopria-certified=", 0) != 0) without.push_back(text);
    AvahiStringList* head = txt.head;
    {
      const UnclaimedTxt unclaimed(&head);
      txt.head = head;
      EXPECT_EQ(txt.texts(), without) << record[0];
    }
    txt.head = head;
    EXPECT_EQ(txt.texts(), record) << "the owner frees every entry";
  }
}

#endif

}  // namespace
