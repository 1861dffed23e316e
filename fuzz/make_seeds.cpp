// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpus of fuzz/npa_fuzz: valid alert replies, single and split into packets,
// each followed by the byte that chooses the read size.
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/npareply.h"

namespace {

// Writes one seed file.
void writeSeed(const std::string& directory, const std::string& name, const std::string& bytes) {
  std::ofstream(directory + "/" + name, std::ios::binary) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " corpus-directory\n";
    return 1;
  }
  const std::string dir = argv[1];
  const NpaAlert jam{1, {"Paper jam in tray 2", "Open cover B"}, "Jam", "Tray 2", 7, 9};
  const NpaAlert toner{2, {"Replace the black toner"}, "Toner", "K", 8, 10};
  writeSeed(dir, "one-error", npaAlertReply(0x01, {jam}) + '\xFF');
  writeSeed(dir, "two-errors", npaAlertReply(0x03, {jam, toner}) + '\xFF');
  writeSeed(dir, "warning", npaAlertReply(0x02, {toner}) + '\x40');
  std::string split;
  for (const auto& packet : npaSplitReply(0x01, {jam, toner}, 40, 64)) split += packet;
  writeSeed(dir, "split", split + '\x1F');
  NpaWidths wide{2, 1, 2, 4, 3};
  const std::string root = npaContainer(
      1,
      {npaContainer(
          2,
          {npaContainer(
              1, {npaContainer(2, {npaContainer(1, {npaText(3, "Wide", wide)}, wide)}, wide)},
              wide)},
          wide)},
      wide);
  writeSeed(dir, "wide-fields", npaReplyPacket(0x01, npaAlertBlock(root, wide)) + '\xFF');
  return 0;
}
