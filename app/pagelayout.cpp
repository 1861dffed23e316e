// SPDX-License-Identifier: Apache-2.0
#include "app/pagelayout.h"

// qpdf 11: the PointerHolder interface is not used here.
#define POINTERHOLDER_TRANSITION 4

#include <algorithm>
#include <cmath>
#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFMatrix.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <vector>

namespace {

using Rectangle = QPDFObjectHandle::Rectangle;

QPDFObjectHandle sheetPage(QPDF& pdf, const Sheet& sheet) {
  QPDFObjectHandle page =
      pdf.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /Page /Resources << >> >>"));
  page.replaceKey("/MediaBox",
                  QPDFObjectHandle::newFromRectangle(Rectangle(0, 0, sheet.width, sheet.length)));
  return page;
}

double widthOf(const Rectangle& r) {
  return r.urx - r.llx;
}
double heightOf(const Rectangle& r) {
  return r.ury - r.lly;
}

// A page's box as it is shown: its form's bounding box through the form's matrix.
Rectangle shownBox(QPDFObjectHandle form) {
  QPDFObjectHandle dict = form.getDict();
  const Rectangle box = dict.getKey("/BBox").getArrayAsRectangle();
  QPDFObjectHandle matrix = dict.getKey("/Matrix");
  return matrix.isArray() ? QPDFMatrix(matrix.getArrayAsMatrix()).transformRectangle(box) : box;
}

// True when the page already is the sheet and the scaling leaves it so.
bool fitsAsItIs(QPDFPageObjectHelper& page, const Sheet& sheet) {
  QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
  if (rotate.isInteger() && rotate.getIntValue() % 360 != 0) return false;
  const Rectangle box = page.getMediaBox().getArrayAsRectangle();
  const Rectangle shown = page.getTrimBox().getArrayAsRectangle();
  if (std::abs(widthOf(box) - sheet.width) > 1 || std::abs(heightOf(box) - sheet.length) > 1 ||
      std::abs(widthOf(shown) - widthOf(box)) > 1 || std::abs(heightOf(shown) - heightOf(box)) > 1)
    return false;
  return sheet.scaling != Scaling::Fit ||
         (!sheet.left && !sheet.bottom && !sheet.right && !sheet.top);
}

// The page drawn on a page of its own of the sheet's size.
QPDFPageObjectHelper placedOnSheet(QPDF& pdf, QPDFPageObjectHelper& page, const Sheet& sheet) {
  QPDFObjectHandle form = page.getFormXObjectForPage();
  const Rectangle shown = shownBox(form);
  const PagePlace place = placeOnSheet(widthOf(shown), heightOf(shown), sheet);
  const Rectangle where(place.left, place.bottom, place.left + place.width,
                        place.bottom + place.height);
  QPDFPageObjectHelper placed(sheetPage(pdf, sheet));
  placed.getObjectHandle()
      .getKey("/Resources")
      .replaceKey("/XObject", QPDFObjectHandle::parse("<< >>"));
  placed.getObjectHandle().getKey("/Resources").getKey("/XObject").replaceKey("/Fx0", form);
  const std::string content =
      "q\n" + placed.placeFormXObject(form, "/Fx0", where, false, true, true) + "Q\n";
  placed.getObjectHandle().replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
  return placed;
}

}  // namespace

PagePlace placeOnSheet(double width, double height, const Sheet& sheet) {
  const double printableW = sheet.width - sheet.left - sheet.right;
  const double printableH = sheet.length - sheet.bottom - sheet.top;
  const bool borderless = !sheet.left && !sheet.bottom && !sheet.right && !sheet.top;
  const bool larger = width > sheet.width + 1 || height > sheet.length + 1;
  Scaling how = sheet.scaling;
  if (how == Scaling::Auto)
    how = !larger ? Scaling::None : borderless ? Scaling::Fill : Scaling::Fit;
  if (how == Scaling::AutoFit) how = larger ? Scaling::Fit : Scaling::None;
  double scale = 1;
  double centreX = sheet.width / 2, centreY = sheet.length / 2;
  if (how == Scaling::Fit) {
    scale = std::min(printableW / width, printableH / height);
    centreX = sheet.left + printableW / 2;
    centreY = sheet.bottom + printableH / 2;
  } else if (how == Scaling::Fill) {
    scale = std::max(sheet.width / width, sheet.length / height);
  }
  const double w = width * scale / 2, h = height * scale / 2;
  return {centreX - w, centreY - h, 2 * w, 2 * h};
}

bool firstPageSize(const std::string& source, double* width, double* length) {
  try {
    QPDF in;
    in.processFile(source.c_str());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(in).getAllPages();
    if (pages.empty()) return false;
    const Rectangle shown = shownBox(pages.front().getFormXObjectForPage());
    *width = widthOf(shown);
    *length = heightOf(shown);
    return *width > 0 && *length > 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool layOutDocument(const std::string& source, const std::string& target,
                    const DocumentLayout& layout, bool* rewritten, std::string* error) {
  try {
    QPDF in;
    in.processFile(source.c_str());
    std::vector<QPDFPageObjectHelper> chosen;
    int number = 0;
    bool asItIs = layout.range.all();
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(in).getAllPages()) {
      if (++number < layout.range.first || number > layout.range.last) continue;
      chosen.push_back(page);
      asItIs = asItIs && fitsAsItIs(page, layout.sheet);
    }
    if (chosen.empty()) {
      *error = number == 0 ? "the document has no pages" : "no page of the document is asked for";
      return false;
    }
    *rewritten = !asItIs;
    if (asItIs) return true;
    QPDF out;
    out.emptyPDF();
    QPDFPageDocumentHelper document(out);
    for (QPDFPageObjectHelper& page : chosen) {
      if (fitsAsItIs(page, layout.sheet)) {
        document.addPage(page, false);
      } else {
        QPDFPageObjectHelper placed = placedOnSheet(in, page, layout.sheet);
        document.addPage(placed, false);
      }
    }
    QPDFWriter writer(out, target.c_str());
    writer.write();
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}
