// SPDX-License-Identifier: Apache-2.0
// ippCopyAttributes as PAPPL calls it: PAPPL copies the driver's attributes behind its own into
// the printer's, and the printer's into each response, so the copy is where a driver attribute
// can take the place of PAPPL's. Attributes not marked are copied by libcups as they are.
#include "app/attributereplace.h"

#include <dlfcn.h>

#include <cstring>

namespace {

constexpr const char* kMarker = "quillpress-replacing-attributes";

using CopyFunction = int (*)(ipp_t*, ipp_t*, int, ipp_copycb_t, void*);

CopyFunction libcupsCopy() {
  static const auto copy = reinterpret_cast<CopyFunction>(dlsym(RTLD_NEXT, "ippCopyAttributes"));
  return copy;
}

bool isMarked(ipp_t* attrs) {
  return attrs && ippFindAttribute(attrs, kMarker, IPP_TAG_ZERO) != nullptr;
}

// A request or response (it has operation attributes): the marker and removals stay out of it.
bool isMessage(ipp_t* attrs) {
  return ippFindAttribute(attrs, "attributes-charset", IPP_TAG_CHARSET) != nullptr;
}

void deleteNamed(ipp_t* attrs, const char* name) {
  while (ipp_attribute_t* found = ippFindAttribute(attrs, name, IPP_TAG_ZERO))
    ippDeleteAttribute(attrs, found);
}

}  // namespace

void markReplacing(ipp_t* attrs) {
  if (!isMarked(attrs)) ippAddBoolean(attrs, IPP_TAG_PRINTER, kMarker, 1);
}

void addRemoval(ipp_t* attrs, const char* name) {
  ippAddOutOfBand(attrs, IPP_TAG_PRINTER, IPP_TAG_DELETEATTR, name);
}

int copyReplacing(ipp_t* to, ipp_t* from, int quickcopy, ipp_copycb_t cb, void* context) {
  CopyFunction copy = libcupsCopy();
  if (!isMarked(from) || !to) return copy ? copy(to, from, quickcopy, cb, context) : 0;
  const bool intoMessage = isMessage(to);
  for (ipp_attribute_t* attr = ippFirstAttribute(from); attr; attr = ippNextAttribute(from)) {
    const char* name = ippGetName(attr);
    if (!name || (cb && !cb(context, to, attr))) continue;
    const bool marker = !std::strcmp(name, kMarker);
    const bool removal = ippGetValueTag(attr) == IPP_TAG_DELETEATTR;
    if (!marker) deleteNamed(to, name);
    if (intoMessage && (marker || removal)) continue;
    if (!ippCopyAttribute(to, attr, quickcopy)) return 0;
  }
  return 1;
}

// Every ippCopyAttributes of the process, PAPPL's included, comes here.
extern "C" int ippCopyAttributes(ipp_t* to, ipp_t* from, int quickcopy, ipp_copycb_t cb,
                                 void* context) {
  return copyReplacing(to, from, quickcopy, cb, context);
}
