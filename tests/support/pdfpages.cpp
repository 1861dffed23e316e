// SPDX-License-Identifier: Apache-2.0
#include "tests/support/pdfpages.h"

#include <cstdio>

// Builds the whole file in memory: numbered objects first, then the cross-reference table with
// their byte offsets, then the trailer. Object 1 is the catalog, 2 the page tree, and page k (from
// 0) takes 3 + 2k, with its content in 4 + 2k, so the second page is object 5 drawn by object 6.
// Empty `contents` gives a page tree with no kids.
std::string pdfOfPages(double width, double height, const std::vector<std::string>& contents) {
  char box[64];
  snprintf(box, sizeof box, "[0 0 %g %g]", width, height);
  const int pages = static_cast<int>(contents.size());
  std::string kids;
  for (int k = 0; k < pages; ++k) kids += std::to_string(3 + 2 * k) + " 0 R ";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>"};
  for (int k = 0; k < pages; ++k) {
    objects.push_back(std::string("<< /Type /Page /Parent 2 0 R /MediaBox ") + box + " /Contents " +
                      std::to_string(4 + 2 * k) + " 0 R /Resources << >> >>");
    objects.push_back("<< /Length " + std::to_string(contents[k].size()) + " >>\nstream\n" +
                      contents[k] + "endstream");
  }
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so the offset points at its "N 0 obj" line.
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t offset : offsets) {
    char entry[32];
    // A cross-reference entry has to be exactly 20 bytes, which the blank before the line end
    // completes.
    snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}
