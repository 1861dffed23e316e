// SPDX-License-Identifier: Apache-2.0
// quillpress: CUPS filter from PDF to the PJL + PCL XL job stream of KAVRO contone printers.

#include "filter/job/quillpress.h"

int main(int argc, char** argv) {
  return filterMain(argc, argv);
}
