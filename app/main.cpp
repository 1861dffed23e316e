// SPDX-License-Identifier: Apache-2.0
// quillpress-app: KAVRO contone printers as IPP Everywhere printers (a PAPPL printer application).

#include "app/application.h"

int main(int argc, char** argv) {
  return runPrinterApplication(argc, argv);
}
