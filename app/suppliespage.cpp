// SPDX-License-Identifier: Apache-2.0
#include "app/suppliespage.h"

namespace {

// Gives the fill for the bar of a supply; a colour outside the four process colours gets the same
// mid grey.
const char* barColor(pappl_supply_color_t color) {
  switch (color) {
    case PAPPL_SUPPLY_COLOR_BLACK:
      return "#222";
    case PAPPL_SUPPLY_COLOR_CYAN:
      return "#0FF";
    case PAPPL_SUPPLY_COLOR_MAGENTA:
      return "#F0F";
    case PAPPL_SUPPLY_COLOR_YELLOW:
      return "#FF0";
    default:
      return "#888";
  }
}

// Runs for each request to the path addSuppliesPage registers; `data` is the printer given there,
// so the levels are read afresh every time.
bool showSupplies(pappl_client_t* client, void* data) {
  auto* printer = static_cast<pappl_printer_t*>(data);
  pappl_supply_t supplies[PAPPL_MAX_SUPPLY];
  const int count = papplPrinterGetSupplies(printer, PAPPL_MAX_SUPPLY, supplies);
  papplClientHTMLPrinterHeader(client, printer, "Supplies", 0, nullptr, nullptr);
  papplClientHTMLPuts(client,
                      "          <table class=\"meter\" summary=\"Supplies\">\n"
                      "            <tbody>\n");
  for (int i = 0; i < count; ++i) {
    const pappl_supply_t& s = supplies[i];
    papplClientHTMLPuts(client, "              <tr><th>");
    // The description is plain text, so it is escaped before it enters the markup; length 0 writes
    // it up to its terminating nul.
    papplClientHTMLEscape(client, s.description, 0);
    papplClientHTMLPuts(client, "</th><td colspan=\"4\">");
    // Only 0 to 100 can be drawn: -1 or 101 would make a padding negative. Padding counts on both
    // sides, hence the halves: level 30 pads the coloured span 15.0% left and right (30% wide) and
    // the transparent one 35.0% (70%).
    if (s.level < 0 || s.level > 100)
      papplClientHTMLPrintf(client, "%s",
                            papplClientGetLocString(client, "Level not reported by the printer"));
    else
      papplClientHTMLPrintf(
          client,
          "<span class=\"bar\" style=\"background: %s; padding: 0px %.1f%%;\" title=\"%d%%\">"
          "</span><span class=\"bar\" style=\"background: transparent; padding: 0px %.1f%%;\" "
          "title=\"%d%%\"></span>",
          barColor(s.color), s.level * 0.5, s.level, 50.0 - s.level * 0.5, s.level);
    papplClientHTMLPuts(client, "</td></tr>\n");
  }
  papplClientHTMLPuts(client, "            </tbody>\n          </table>\n");
  papplClientHTMLPrinterFooter(client);
  return true;
}

}  // namespace

void addSuppliesPage(pappl_printer_t* printer) {
  char path[256];
  papplPrinterGetPath(printer, "supplies", path, sizeof path);
  // The last argument comes back as showSupplies' `data`.
  papplSystemAddResourceCallback(papplPrinterGetSystem(printer), path, "text/html", showSupplies,
                                 printer);
}
