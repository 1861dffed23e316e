// SPDX-License-Identifier: Apache-2.0
#include "app/collatedcopies.h"

// qpdf 11: the PointerHolder interface is not used here.
#define POINTERHOLDER_TRANSITION 4

#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <vector>

namespace {

// A page without content of the size of `like` (which belongs to `pdf`).
QPDFPageObjectHelper whitePage(QPDF& pdf, QPDFPageObjectHelper& like) {
  QPDFObjectHandle page =
      pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /Resources << >> >>"));
  // The box is copied so that the white page has an array of its own and a later change to one
  // page's size cannot reach the other.
  page.replaceKey("/MediaBox", like.getMediaBox().shallowCopy());
  return QPDFPageObjectHelper(page);
}

}  // namespace

bool writeCollatedCopies(const std::string& source, const std::string& target, int copies,
                         bool twoSided, PageRange range, std::string* error) {
  try {
    // Stays open until the writer is done, because stream data of pages taken from it may be read
    // only then; `target` must therefore be another file than `source`.
    QPDF in;
    in.processFile(source.c_str());
    QPDF out;
    out.emptyPDF();
    QPDFPageDocumentHelper document(out);
    int number = 0;
    // Counts pages outside the range too, so that 0 afterwards means an empty document.
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(in).getAllPages())
      if (++number >= range.first && number <= range.last) document.addPage(page, false);
    // Taken before any copy is appended, so the loop below repeats just the first copy's pages.
    std::vector<QPDFPageObjectHelper> pages = document.getAllPages();
    if (pages.empty()) {
      *error = number == 0 ? "the document has no pages" : "no page of the document is asked for";
      return false;
    }
    // Three pages, two copies, two-sided: 3 + 1 white + 3 = 7 pages; the last copy gets no white
    // page.
    const bool padded = twoSided && pages.size() % 2 == 1;
    for (int copy = 1; copy < copies; ++copy) {
      if (padded) document.addPage(whitePage(out, pages.back()), false);
      // Each copy needs its own page object, while content streams stay shared.
      for (QPDFPageObjectHelper& page : pages) document.addPage(page.shallowCopyPage(), false);
    }
    QPDFWriter writer(out, target.c_str());
    writer.write();
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}
