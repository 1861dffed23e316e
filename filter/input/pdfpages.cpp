#include "filter/input/pdfpages.h"

#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>

int countPdfPages(const char* documentPath) {
  if (!documentPath) return 0;
  try {
    QPDF document;
    // A damaged document is the converter's to report; the count only informs progress lines.
    document.setSuppressWarnings(true);
    document.processFile(documentPath);
    return static_cast<int>(QPDFPageDocumentHelper(document).getAllPages().size());
  } catch (const std::exception&) {
    return 0;
  }
}
