// SPDX-License-Identifier: Apache-2.0
// A PDF document laid out for the filter as the spooler would: the pages a job asks for, on the
// sheet it asks for, scaled as it asks. Copies are not laid out here: the filter makes
// uncollated ones, and collated ones are the laid-out document printed once a copy.
#pragma once

#include <string>

#include "app/models.h"

// The pages of a document a job asks for (page-ranges), counted from 1.
struct PageRange {
  int first = 1;
  int last = 1 << 30;
  bool all() const { return first == 1 && last == 1 << 30; }
};

// print-scaling as IPP defines it: auto and auto-fit scale a page larger than the sheet down
// (auto fills a borderless sheet) and centre a smaller one; fit scales every page into the
// printable area, fill covers the whole sheet (cropping), none centres the page as it is.
enum class Scaling { Auto, AutoFit, Fill, Fit, None };

// The sheet the pages go on, in points.
struct Sheet {
  double width = 612;
  double length = 792;
  double left = 0, bottom = 0, right = 0, top = 0;  // margins: the printable area inside them
  Scaling scaling = Scaling::Auto;
};

// Where a page goes on a sheet, in points from the sheet's lower left corner.
struct PagePlace {
  double left, bottom, width, height;
};

// Where a page of `width` x `height` points goes on the sheet, as its scaling says.
PagePlace placeOnSheet(double width, double height, const Sheet& sheet);

// orientation-requested: how a page is turned on the sheet. Auto turns a landscape page on a
// portrait sheet (and a portrait one on a landscape sheet) a quarter, as landscape does;
// landscape turns the page a quarter counter-clockwise, reverse-landscape clockwise,
// reverse-portrait half round.
enum class Orientation { Auto, Portrait, Landscape, ReverseLandscape, ReversePortrait };

// The orientation for an orientation-requested value; none and unknown values are Auto.
Orientation orientationFor(int orientationRequested);

// Quarter turns counter-clockwise that a page of `width` x `height` points gets on the sheet.
int quarterTurns(double width, double height, const Sheet& sheet, Orientation orientation);

struct DocumentLayout {
  PageRange range;
  Sheet sheet;
  Orientation orientation = Orientation::Auto;
};

// The size in points of the first page of a PDF as it is shown (its rotation applied), false
// when the document cannot be read or has no page.
bool firstPageSize(const std::string& source, double* width, double* length);

// The paper for a document whose job names none, in points: the size of its first page, or that
// size turned a quarter when only the turned size is a medium the printer has, so that a
// landscape Letter page prints on Letter, turned, as a spooler's queue prints it. False when
// the document cannot be read or has no page.
bool paperForDocument(const std::string& source, const ModelCapabilities& caps, double* width,
                      double* length);

// Writes the pages `layout.range` of the PDF `source` into `target`, each on the sheet, turned
// as `layout.orientation` says. Sets
// `rewritten` to false (and writes nothing) when the document already is what the layout asks
// for. False with `error` (a sentence a user reads) when the document cannot be read or written
// or the range holds none of its pages; `needsPassword`, when given, tells whether it could not
// be read for want of its password.
bool layOutDocument(const std::string& source, const std::string& target,
                    const DocumentLayout& layout, bool* rewritten, std::string* error,
                    bool* needsPassword = nullptr);
