// SPDX-License-Identifier: Apache-2.0
#include "filter/input/pdfpages.h"

#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

int countPdfPages(const char* documentPath, std::string* failure) {
  if (!documentPath) return 0;
  try {
    QPDF document;
    // Warnings are the converter's to report; the count informs progress lines.
    document.setSuppressWarnings(true);
    document.processFile(documentPath);
    return static_cast<int>(QPDFPageDocumentHelper(document).getAllPages().size());
  } catch (const QPDFExc& e) {
    if (failure) *failure = e.getMessageDetail();  // without the file's name
  } catch (const std::exception& e) {
    if (failure) *failure = e.what();
  }
  return 0;
}
