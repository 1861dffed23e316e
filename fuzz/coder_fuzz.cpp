// SPDX-License-Identifier: Apache-2.0
// Differential fuzzing of the band coders: the block-by-block encoders the filter uses, with the
// plain forms of their inner loops and with every vector form this machine runs, against the
// plane-by-plane reference encoders, and the type plane coder against its general form, on bands
// whose pixels, geometry, flags and output room come from the input. Any difference in bytes,
// results or coder state stops the run.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "compress/colorconvert.h"
#include "compress/downsample.h"
#include "compress/tbrle.h"
#include "compress/vectorunit.h"
#include "compress/wicket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The input read as a band description: a header of six bytes, then pixel material.
struct Band {
  bool colour;
  int width;
  int rows;
  int index;
  int32_t capacity;
  Bytes planes[3];
  Bytes flags;
  Bytes types;
};

// Fills `out` from `material`: cyclically as it is, or as (value, run length) pairs, which makes
// the long plain stretches of a page easy to reach.
void fill(const uint8_t* material, size_t size, bool runs, Bytes* out) {
  if (size == 0) {
    std::fill(out->begin(), out->end(), 0xFF);
    return;
  }
  if (!runs) {
    for (size_t i = 0; i < out->size(); ++i) (*out)[i] = material[i % size];
    return;
  }
  size_t at = 0;
  for (size_t i = 0; at < out->size(); i += 2) {
    const uint8_t value = material[i % size];
    const size_t run = size_t{material[(i + 1) % size]} * 4 + 1;
    const size_t end = std::min(out->size(), at + run);
    std::fill(out->begin() + static_cast<ptrdiff_t>(at), out->begin() + static_cast<ptrdiff_t>(end),
              value);
    at = end;
  }
}

Band readBand(const uint8_t* data, size_t size) {
  Band band{};
  const uint8_t mode = data[0];
  band.colour = (mode & 1) != 0;
  band.rows = (mode & 2) != 0 ? 16 : 8;
  band.width = band.colour ? 16 * (1 + data[1] % 40) : 8 * (1 + data[1] % 80);
  band.index = data[2] % 40;
  const int32_t pixels = band.width * band.rows;
  const int32_t minimum = (band.colour ? 3 : 1) * pixels;
  band.capacity = minimum + static_cast<int32_t>(int64_t{data[3]} * (4 * pixels - minimum) / 255);
  const uint8_t* material = data + 6;
  const size_t materialSize = size - 6;
  const bool runs = (mode & 4) != 0;
  for (int p = 0; p < (band.colour ? 3 : 1); ++p) {
    band.planes[p].resize(static_cast<size_t>(pixels));
    const size_t offset = materialSize == 0 ? 0 : (p * materialSize / 3);
    fill(material + offset, materialSize - offset, runs, &band.planes[p]);
  }
  band.flags.assign(static_cast<size_t>(band.width / 8) * (band.rows / 8), 3);
  if ((mode & 8) != 0) {
    for (size_t i = 0; i < band.flags.size(); ++i)
      band.flags[i] = data[4] ^ (materialSize > i ? material[i] : 0);
  }
  band.types.resize(static_cast<size_t>(pixels));
  if ((mode & 16) != 0) {
    std::fill(band.types.begin(), band.types.end(), data[5]);
  } else {
    fill(material, materialSize, true, &band.types);
    for (uint8_t& t : band.types) t = static_cast<uint8_t>(t % 6);
  }
  return band;
}

// One encoder's records and output.
struct Coding {
  std::unique_ptr<HuffmanCoder> coder = std::make_unique<HuffmanCoder>();
  std::unique_ptr<WicketState> state = std::make_unique<WicketState>();
  Bytes output;
  uint32_t length = 0;
  int32_t result = 0;
};

void code(const Band& band, bool fast, Coding* c) {
  setHuffman(c->coder.get());
  setRestartIndex(band.index % 8, c->coder.get());
  const int32_t status = initialize(c->coder.get());
  setWicket(c->state.get(), c->coder.get(), &status);
  reinitialize(c->state.get(), c->coder.get());
  setRestartInterval(band.width / 8, c->state.get());
  setFirstBand(band.index % 32 == 0, c->state.get());
  // Exactly the room given, so that any write past it is caught.
  c->output.assign(static_cast<size_t>(band.capacity), 0xEE);
  const auto blocks = static_cast<int32_t>(band.flags.size());
  const int32_t pixels = band.width * band.rows;
  if (band.colour) {
    c->result = (fast ? wicketCompressPlanes : wicketCompressPlanesReference)(
        blocks, band.flags.data(), band.width, pixels, band.planes[0].data(), band.planes[1].data(),
        band.planes[2].data(), band.capacity, c->output.data(), &c->length, c->state.get(),
        c->coder.get());
  } else {
    setSampleType(kSampleType444, c->state.get());
    c->result = (fast ? wicketCompressMonoPlane : wicketCompressMonoPlaneReference)(
        blocks, band.flags.data(), band.width, pixels, band.planes[0].data(), band.capacity,
        c->output.data(), &c->length, c->state.get(), c->coder.get());
  }
}

void expect(bool same) {
  if (!same) __builtin_trap();
}

void compareCoders(const Band& band) {
  Coding fast;
  Coding reference;
  code(band, true, &fast);
  code(band, false, &reference);
  expect(fast.result == reference.result);
  expect(fast.length == reference.length);
  expect(fast.output == reference.output);
  const WicketState& a = *fast.state;
  const WicketState& b = *reference.state;
  expect(std::memcmp(a.dcPredictors, b.dcPredictors, sizeof a.dcPredictors) == 0);
  expect(a.restartCount == b.restartCount);
  expect(std::memcmp(a.zigZagStrides, b.zigZagStrides, sizeof a.zigZagStrides) == 0);
  const HuffmanCoder& x = *fast.coder;
  const HuffmanCoder& y = *reference.coder;
  expect(x.bytesWritten == y.bytesWritten && x.bitCount == y.bitCount &&
         x.bitAccumulator == y.bitAccumulator && x.restartIndex == y.restartIndex &&
         x.byteStuffing == y.byteStuffing);
}

// The colour conversion of the band's material read as RGB rows, into planes that held other
// values before, with and without the fill.
void compareConversions(const Band& band, const uint8_t* material, size_t size, uint8_t noFill) {
  Bytes rgb(static_cast<size_t>(3 * band.width * band.rows));
  fill(material, size, true, &rgb);
  const int32_t planeSize = band.width * band.rows;
  Bytes fast[3] = {Bytes(planeSize, 1), Bytes(planeSize, 2), Bytes(planeSize, 3)};
  Bytes reference[3] = {fast[0], fast[1], fast[2]};
  // A trailing partial row now and then.
  const auto byteCount = static_cast<int32_t>(rgb.size()) - (noFill & 2 ? 5 : 0);
  const int32_t fastResult =
      rgbtoYCbCr(3 * band.width, byteCount, rgb.data(), band.width, planeSize, fast[0].data(),
                 fast[1].data(), fast[2].data(), noFill & 1);
  const int32_t referenceResult = rgbtoYCbCrReference(
      3 * band.width, byteCount, rgb.data(), band.width, planeSize, reference[0].data(),
      reference[1].data(), reference[2].data(), noFill & 1);
  expect(fastResult == referenceResult);
  for (int p = 0; p < 3; ++p) expect(fast[p] == reference[p]);
}

void compareTypeCoders(const Band& band, uint32_t capacity) {
  Bytes fast(capacity);
  Bytes reference(capacity);
  const auto size = static_cast<uint32_t>(band.types.size());
  const uint64_t fastLength = tbrle_encode(capacity, fast.data(), size, band.types.data());
  const uint64_t referenceLength =
      tbrle_encode_reference(capacity, reference.data(), size, band.types.data());
  expect(fastLength == referenceLength);
  expect(fast == reference);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 || size > 65536) return 0;
  const Band band = readBand(data, size);
  // The plain forms and every vector form of the inner loops.
  static const std::vector<StageForm> forms = runnableStageForms();
  for (const StageForm form : forms) {
    useStageForm(form);
    compareCoders(band);
    compareConversions(band, data + 6, size - 6, data[4]);
  }
  const auto typeBytes = static_cast<uint32_t>(band.types.size());
  compareTypeCoders(band, 2 * typeBytes);
  compareTypeCoders(band, data[3] % 4);
  return 0;
}
