// SPDX-License-Identifier: Apache-2.0
#include "app/pagelayout.h"

// qpdf 11: the PointerHolder interface is not used here.
#define POINTERHOLDER_TRANSITION 4

#include <algorithm>
#include <cmath>
#include <exception>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFMatrix.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <vector>

namespace {

using Rectangle = QPDFObjectHandle::Rectangle;

// Makes an empty page of the sheet's size inside `pdf` without adding it to that document's page
// tree; placedOnSheet gives it its content and layOutDocument appends it to the output.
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
  // qpdf carries the page's /Rotate in the form's matrix, so a 612 x 792 page with /Rotate 90
  // comes out 792 wide and 612 high. Without a matrix the bounding box is already the shown one.
  return matrix.isArray() ? QPDFMatrix(matrix.getArrayAsMatrix()).transformRectangle(box) : box;
}

// True when the page already is the sheet and the scaling and orientation leave it so.
bool fitsAsItIs(QPDFPageObjectHelper& page, const Sheet& sheet, Orientation orientation) {
  // /Rotate may be inherited from the page tree, which getAttribute follows. Any turn that is not
  // a multiple of 360 means the page has to be redrawn.
  QPDFObjectHandle rotate = page.getAttribute("/Rotate", false);
  if (rotate.isInteger() && rotate.getIntValue() % 360 != 0) return false;
  const Rectangle box = page.getMediaBox().getArrayAsRectangle();
  if (quarterTurns(widthOf(box), heightOf(box), sheet, orientation) != 0) return false;
  const Rectangle shown = page.getTrimBox().getArrayAsRectangle();
  // A point of slack absorbs rounding: a 595.28 x 841.89 page passes on a 595 x 842 sheet. The
  // trim box has to match the media box as well, since placedOnSheet would lay the page out by its
  // trimmed size.
  if (std::abs(widthOf(box) - sheet.width) > 1 || std::abs(heightOf(box) - sheet.length) > 1 ||
      std::abs(widthOf(shown) - widthOf(box)) > 1 || std::abs(heightOf(shown) - heightOf(box)) > 1)
    return false;
  // Fit shrinks even a page of the sheet's size once there is a margin; the other modes leave such
  // a page at its size, give or take the slack.
  return sheet.scaling != Scaling::Fit ||
         (!sheet.left && !sheet.bottom && !sheet.right && !sheet.top);
}

// The page drawn on a page of its own of the sheet's size, turned as `orientation` says.
QPDFPageObjectHelper placedOnSheet(QPDF& pdf, QPDFPageObjectHelper& page, const Sheet& sheet,
                                   Orientation orientation) {
  QPDFObjectHandle form = page.getFormXObjectForPage();
  const Rectangle shown = shownBox(form);
  const double w = widthOf(shown), h = heightOf(shown);
  const int turns = quarterTurns(w, h, sheet, orientation);
  // An odd number of turns swaps the sides, so the place is worked out for the page as it will
  // lie: a 792 x 612 page turned once is placed as 612 x 792.
  const bool across = turns % 2 == 1;
  const PagePlace place = placeOnSheet(across ? h : w, across ? w : h, sheet);
  // placeOnSheet keeps the proportions, so the width alone gives the scale back.
  const double s = place.width / (across ? h : w);
  // The form's shown box, its corner moved to the origin, turned and scaled into the place.
  double m[6];
  // Drawing the form applies its own matrix before this one, so the offsets are taken from the
  // shown box and not from /BBox.
  switch (turns) {
    case 1:
      // For a 792 x 612 box at the origin and s = 1, (x, y) goes to (left + 612 - y, bottom + x):
      // the lower left corner lands at the lower right.
      m[0] = 0, m[1] = s, m[2] = -s, m[3] = 0;
      m[4] = place.left + s * (h + shown.lly), m[5] = place.bottom - s * shown.llx;
      break;
    case 2:
      // Both axes are negated, so the offsets add the full width and height to bring the box back
      // into the place.
      m[0] = -s, m[1] = 0, m[2] = 0, m[3] = -s;
      m[4] = place.left + s * (w + shown.llx), m[5] = place.bottom + s * (h + shown.lly);
      break;
    case 3:
      // The lower left corner lands at the upper left of the place.
      m[0] = 0, m[1] = -s, m[2] = s, m[3] = 0;
      m[4] = place.left - s * shown.lly, m[5] = place.bottom + s * (w + shown.llx);
      break;
    default:
      m[0] = s, m[1] = 0, m[2] = 0, m[3] = s;
      m[4] = place.left - s * shown.llx, m[5] = place.bottom - s * shown.lly;
  }
  QPDFPageObjectHelper placed(sheetPage(pdf, sheet));
  placed.getObjectHandle()
      .getKey("/Resources")
      .replaceKey("/XObject", QPDFObjectHandle::parse("<< >>"));
  placed.getObjectHandle().getKey("/Resources").getKey("/XObject").replaceKey("/Fx0", form);
  // The name drawn here has to be the key set in /XObject above.
  const std::string content =
      "q\n" + QPDFMatrix(m[0], m[1], m[2], m[3], m[4], m[5]).unparse() + " cm\n/Fx0 Do\nQ\n";
  placed.getObjectHandle().replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf, content));
  return placed;
}

// Whether the size of `width` x `length` points is one of the printer's media.
bool isMedium(const ModelCapabilities& caps, double width, double length) {
  // Points become hundredths of millimetres, the unit of MediaSize: 612 x 792 gives 21590 x 27940.
  const double w = width * 2540.0 / 72.0, l = length * 2540.0 / 72.0;
  // Less than half a millimetre off on both sides is a match. Sides are compared in order, so 792
  // x 612 is not Letter, which paperForDocument relies on; the custom size range is not consulted.
  for (const MediaSize& m : caps.media)
    if (std::abs(m.width - w) < 50 && std::abs(m.length - l) < 50) return true;
  return false;
}

}  // namespace

// Width and height have to be above zero, because Fit and Fill divide by them.
PagePlace placeOnSheet(double width, double height, const Sheet& sheet) {
  const double printableW = sheet.width - sheet.left - sheet.right;
  const double printableH = sheet.length - sheet.bottom - sheet.top;
  const bool borderless = !sheet.left && !sheet.bottom && !sheet.right && !sheet.top;
  const bool larger = width > sheet.width + 1 || height > sheet.length + 1;
  Scaling how = sheet.scaling;
  // Auto and AutoFit are settled first, so the arithmetic below has only None, Fit and Fill to
  // deal with.
  if (how == Scaling::Auto)
    how = !larger ? Scaling::None : borderless ? Scaling::Fill : Scaling::Fit;
  if (how == Scaling::AutoFit) how = larger ? Scaling::Fit : Scaling::None;
  double scale = 1;
  // None and Fill centre on the whole sheet; Fit moves the centre to that of the printable area,
  // which differs when the margins are uneven.
  double centreX = sheet.width / 2, centreY = sheet.length / 2;
  if (how == Scaling::Fit) {
    // The smaller ratio keeps both sides inside. A 612 x 792 page with margins of 18 gets
    // min(576/612, 756/792) = 0.941 and becomes about 576 x 745.
    scale = std::min(printableW / width, printableH / height);
    centreX = sheet.left + printableW / 2;
    centreY = sheet.bottom + printableH / 2;
  } else if (how == Scaling::Fill) {
    // The larger ratio leaves no gap but overhangs the other way: a 595 x 842 page on 612 x 792
    // grows to about 612 x 866, so `bottom` is about -37.
    scale = std::max(sheet.width / width, sheet.length / height);
  }
  const double w = width * scale / 2, h = height * scale / 2;
  return {centreX - w, centreY - h, 2 * w, 2 * h};
}

Orientation orientationFor(int orientationRequested) {
  // The values do not count turns: 5 ends as three quarter turns in quarterTurns and 6 as two.
  switch (orientationRequested) {
    case 3:
      return Orientation::Portrait;
    case 4:
      return Orientation::Landscape;
    case 5:
      return Orientation::ReverseLandscape;
    case 6:
      return Orientation::ReversePortrait;
    default:
      return Orientation::Auto;
  }
}

int quarterTurns(double width, double height, const Sheet& sheet, Orientation orientation) {
  switch (orientation) {
    case Orientation::Portrait:
      return 0;
    case Orientation::Landscape:
      return 1;
    case Orientation::ReversePortrait:
      return 2;
    case Orientation::ReverseLandscape:
      return 3;
    case Orientation::Auto:
      break;
  }
  // Sides within a point of each other count as square, and a square page or sheet is not turned.
  const bool pageAcross = width > height + 1, pageUp = height > width + 1;
  const bool sheetAcross = sheet.width > sheet.length + 1, sheetUp = sheet.length > sheet.width + 1;
  return (pageAcross && sheetUp) || (pageUp && sheetAcross) ? 1 : 0;
}

bool paperForDocument(const std::string& source, const ModelCapabilities& caps, double* width,
                      double* length) {
  if (!firstPageSize(source, width, length)) return false;
  // A size the printer has as it stands is kept, and one it has neither way round stays unturned
  // too.
  if (!isMedium(caps, *width, *length) && isMedium(caps, *length, *width))
    std::swap(*width, *length);
  return true;
}

bool firstPageSize(const std::string& source, double* width, double* length) {
  try {
    QPDF in;
    in.processFile(source.c_str());
    std::vector<QPDFPageObjectHelper> pages = QPDFPageDocumentHelper(in).getAllPages();
    if (pages.empty()) return false;
    // Measured through the same kind of form as placedOnSheet draws, so the paper chosen agrees
    // with the box laid out later.
    const Rectangle shown = shownBox(pages.front().getFormXObjectForPage());
    *width = widthOf(shown);
    *length = heightOf(shown);
    // A box without area counts as failure, although the outputs have been written by then.
    return *width > 0 && *length > 0;
  } catch (const std::exception&) {
    return false;
  }
}

bool layOutDocument(const std::string& source, const std::string& target,
                    const DocumentLayout& layout, bool* rewritten, std::string* error,
                    bool* needsPassword) {
  if (needsPassword) *needsPassword = false;
  try {
    QPDF in;
    in.processFile(source.c_str());
    std::vector<QPDFPageObjectHelper> chosen;
    int number = 0;
    // Only the default range can leave the document as it is; asking for pages 1 to 3 of a
    // three-page document still rewrites it.
    bool asItIs = layout.range.all();
    for (QPDFPageObjectHelper& page : QPDFPageDocumentHelper(in).getAllPages()) {
      // The count goes up for skipped pages too, so after the loop it is the document's page
      // count, which the error text needs.
      if (++number < layout.range.first || number > layout.range.last) continue;
      chosen.push_back(page);
      asItIs = asItIs && fitsAsItIs(page, layout.sheet, layout.orientation);
    }
    if (chosen.empty()) {
      *error = number == 0 ? "the document has no pages"
                           : "page-ranges asks for none of the document's " +
                                 std::to_string(number) + (number == 1 ? " page" : " pages");
      return false;
    }
    *rewritten = !asItIs;
    if (asItIs) return true;
    QPDF out;
    out.emptyPDF();
    QPDFPageDocumentHelper document(out);
    for (QPDFPageObjectHelper& page : chosen) {
      // Pages that already fit are copied unchanged even when others, or the range, force a new
      // document.
      if (fitsAsItIs(page, layout.sheet, layout.orientation)) {
        document.addPage(page, false);
      } else {
        // The page is made in `in`, next to the form it refers to; addPage then copies both into
        // `out`.
        QPDFPageObjectHelper placed = placedOnSheet(in, page, layout.sheet, layout.orientation);
        document.addPage(placed, false);
      }
    }
    QPDFWriter writer(out, target.c_str());
    writer.write();
    return true;
  } catch (const QPDFExc& e) {
    // QPDFExc derives from std::exception, so its handler has to stand first for the password case
    // to be told apart.
    const bool password = e.getErrorCode() == qpdf_e_password;
    if (needsPassword) *needsPassword = password;
    *error = password ? "the document is protected by a password" : e.what();
    return false;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}
