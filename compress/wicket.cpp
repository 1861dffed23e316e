// SPDX-License-Identifier: Apache-2.0
#include "compress/wicket.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>

#include "compress/blockcoder.h"
#include "compress/downsample.h"
#include "compress/fastblock.h"
#include "compress/fdct.h"
#include "compress/quantize.h"
#include "compress/vectorunit.h"

namespace {

// Band defaults shared by setWicket and reinitialize, from the table scaling on.
void applyBandDefaults(WicketState* state, HuffmanCoder* coder) {
  scaleTable(kWicketQuality, kLuminanceClass, state->chrominanceQuantTable, S_aiChromStdQuantTable,
             state->luminanceQuantTable, S_aiLumStdQuantTable, &state->flatQuantizer,
             &state->luminanceQuality);
  scaleTable(kWicketQuality, kChrominanceClass, state->chrominanceQuantTable,
             S_aiChromStdQuantTable, state->luminanceQuantTable, S_aiLumStdQuantTable,
             &state->flatQuantizer, &state->chrominanceQuality);
  state->sampleType = kSampleType422;
  if (state->coderStatus == 0) setByteStuffing(coder);
  state->restartInterval = 0;
  state->restartCount = 0;
}

// Allocates `count` values without initialising them; null when memory is short.
template <typename T>
std::unique_ptr<T[]> allocate(size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

// Restart and quantizer checks made before every luminance block; predictors from `first` to
// `last` are the ones a restart or a quantizer change resets. Returns the first coder failure.
int32_t beforeLuminanceBlock(uint8_t flag, int32_t* currentChoice, int first, int last,
                             WicketState* state, HuffmanCoder* coder) {
  int32_t status = 0;
  if (state->restartInterval > 0 && state->restartCount == state->restartInterval) {
    status = restartMarker(coder);
    state->restartCount = 0;
    for (int p = first; p <= last; ++p) state->dcPredictors[p] = 0;
  }
  ++state->restartCount;
  const int32_t choice = (flag >> 1) & 1;
  if (choice != *currentChoice) {
    if (state->firstBand) {
      const int32_t marker = quantizationTableMarker(static_cast<uint8_t>(choice), coder);
      if (status == 0) status = marker;
    }
    for (int p = first; p <= last; ++p) state->dcPredictors[p] = 0;
    *currentChoice = choice;
  }
  return status;
}

// Final restart check after the last block of a band.
int32_t afterLastBlock(WicketState* state, HuffmanCoder* coder) {
  if (state->restartInterval <= 0 || state->restartCount != state->restartInterval) return 0;
  const int32_t status = restartMarker(coder);
  state->restartCount = 0;
  for (int32_t& predictor : state->dcPredictors) predictor = 0;
  return status;
}

// Sample preparation, transform and quantization of one plane, then its zig-zag offsets.
int32_t preparePlane(int32_t plane, const uint8_t* samples, int32_t width, int32_t sampleCount,
                     int32_t sampleType, int32_t componentClass, const uint8_t* map,
                     int32_t* coefficients, WicketState* state) {
  const uint32_t capacity = static_cast<uint32_t>(sampleCount) * 4;
  int32_t status = downSampleInt(width, sampleCount, samples, sampleType, capacity, coefficients);
  if (status != 0) return status;
  const int32_t planeWidth = sampleType == kSampleType444 ? width : width / 2;
  const int32_t height = sampleCount / width;
  status = fDCTransform(coefficients, planeWidth, height, map, 0, nullptr);
  if (status != 0) return status;
  status =
      quantizePlane(planeWidth, height, coefficients, componentClass, map, state->flatQuantizer,
                    state->chrominanceQuantTable, state->luminanceQuantTable);
  if (status != 0) return status;
  wicketSetPlanarZigZag(plane, planeWidth, state);
  return 0;
}

// True when `blockCount` flags describe exactly the 8x8 blocks of the band.
bool blockCountMatches(int32_t blockCount, int32_t width, int32_t sampleCount) {
  if (width <= 0 || sampleCount <= 0) return false;
  const int64_t blocks = static_cast<int64_t>(width / 8) * (sampleCount / width / 8);
  return blocks > 0 && blocks == blockCount;
}

}  // namespace

void wicketSetPlanarZigZag(int32_t plane, int32_t stride, WicketState* state) {
  if (plane < 0 || plane > 2 || state->zigZagStrides[plane] == stride) return;
  state->zigZagStrides[plane] = stride;
  for (int k = 0; k < 64; ++k) {
    const int32_t n = s_aiZigZagSequence[k];
    state->zigZagOffsets[plane][k] = n + (n / 8) * (stride - 8);
  }
}

void setWicket(WicketState* state, HuffmanCoder* coder, const int32_t* status) {
  state->flatQuantizer = kFlatQuantizer;
  // A missing set-up result counts as a failed set-up, which reinitialize retries.
  state->coderStatus = status != nullptr ? *status : kWicketMissingArgument;
  applyBandDefaults(state, coder);
}

void reinitialize(WicketState* state, HuffmanCoder* coder) {
  if (state->coderStatus != 0) state->coderStatus = initialize(coder);
  applyBandDefaults(state, coder);
}

int32_t setRestartInterval(int32_t interval, WicketState* state) {
  const int32_t previous = state->restartInterval;
  state->restartInterval = interval;
  return previous;
}

int32_t setSampleType(int32_t type, WicketState* state) {
  if (type == kSampleType444 || type == kSampleType422 || type == kSampleType420) {
    state->sampleType = type;
    return 0;
  }
  state->sampleType = kSampleType444;
  return kWicketUnsupportedSampling;
}

void setFirstBand(bool first, WicketState* state) {
  state->firstBand = first ? 1 : 0;
}

namespace {

// Argument checks of the colour encoder, made before its work buffers are allocated.
int32_t checkColourArguments(int32_t blockCount, const uint8_t* flags, int32_t width,
                             int32_t sampleCount, const uint8_t* y, const uint8_t* cb,
                             const uint8_t* cr, int32_t capacity, const uint8_t* output,
                             uint32_t* length, const WicketState* state,
                             const HuffmanCoder* coder) {
  if (length != nullptr) *length = 0;
  if (state == nullptr || coder == nullptr) return kWicketMissingArgument;
  if (state->coderStatus != 0) return state->coderStatus;
  if (y == nullptr || flags == nullptr || cb == nullptr || cr == nullptr || output == nullptr ||
      length == nullptr) {
    return kWicketMissingArgument;
  }
  if (capacity < 3 * static_cast<int64_t>(sampleCount)) return kWicketBadSize;
  if (!blockCountMatches(blockCount, width, sampleCount)) return kWicketBadSize;
  return 0;
}

// True when a colour band of this geometry has whole MCUs in whole block rows.
bool colourSizesFit(int32_t width, int32_t sampleCount) {
  return width % 16 == 0 && sampleCount % (8 * static_cast<int64_t>(width)) == 0;
}

// Sampling and restart checks of the colour encoder, in the order they apply.
int32_t checkColourGeometry(int32_t width, int32_t sampleCount, const WicketState* state) {
  if (state->sampleType != kSampleType422) return kWicketUnsupportedSampling;
  // Restart markers must fall between MCUs, which hold two luminance blocks.
  if ((state->restartInterval & 1) != 0) return kWicketOddRestartInterval;
  if (!colourSizesFit(width, sampleCount)) return kWicketBadSize;
  return 0;
}

// Argument checks of the separate-plane encoder, made before its work buffers are allocated.
int32_t checkSeparatedArguments(const uint8_t* flags, int32_t sampleCount, const uint8_t* y,
                                const uint8_t* cb, const uint8_t* cr, int32_t capacity,
                                const uint8_t* yOutput, const uint8_t* cbOutput,
                                const uint8_t* crOutput, uint32_t* yLength,
                                const uint32_t* cbLength, const uint32_t* crLength,
                                const WicketState* state, const HuffmanCoder* coder) {
  if (yLength != nullptr) *yLength = 0;
  if (state == nullptr || coder == nullptr) return kWicketMissingArgument;
  if (state->coderStatus != 0) return state->coderStatus;
  if (y == nullptr || flags == nullptr || yOutput == nullptr || yLength == nullptr) {
    return kWicketMissingArgument;
  }
  const int chromaPresent = (cb != nullptr) + (cr != nullptr) + (cbOutput != nullptr) +
                            (crOutput != nullptr) + (cbLength != nullptr) + (crLength != nullptr);
  if (chromaPresent != 0 && chromaPresent != 6) return kWicketMissingArgument;
  if (chromaPresent == 6) return kWicketUnsupportedSampling;
  if (capacity < sampleCount) return kWicketBadSize;
  return 0;
}

// Geometry check of the separate-plane encoder.
int32_t checkSeparatedGeometry(int32_t blockCount, int32_t width, int32_t sampleCount) {
  if (width <= 0 || width % 8 != 0 || sampleCount % (8 * static_cast<int64_t>(width)) != 0 ||
      !blockCountMatches(blockCount, width, sampleCount)) {
    return kWicketBadSize;
  }
  return 0;
}

// True when the flat quantizer and every entry of `table` can divide, as quantizePlane requires.
bool quantizersUsable(int32_t flatQuantizer, const int32_t* table) {
  if (flatQuantizer <= 0) return false;
  for (int i = 0; i < 64; ++i) {
    if (table[i] <= 0) return false;
  }
  return true;
}

// Merged flag of the MCU holding luminance blocks 2j and 2j + 1 of a block row.
uint8_t mcuFlag(const uint8_t* rowFlags, int32_t j) {
  return rowFlags[2 * j] | rowFlags[2 * j + 1];
}

// Sixteen bytes as one value, kept in a vector register where the machine has them.
using SixteenBytes = uint8_t __attribute__((vector_size(16)));

// True when the 16 samples of each of the 8 rows at `samples` all equal the first.
bool mcuRegionPlain(const uint8_t* samples, int32_t stride) {
  const uint8_t v = samples[0];
  const SixteenBytes expected = {v, v, v, v, v, v, v, v, v, v, v, v, v, v, v, v};
  SixteenBytes differences = {};
  for (int r = 0; r < 8; ++r) {
    SixteenBytes row;
    std::memcpy(&row, samples + static_cast<ptrdiff_t>(r) * stride, sizeof row);
    differences |= row ^ expected;
  }
  uint64_t halves[2];
  std::memcpy(halves, &differences, sizeof halves);
  return (halves[0] | halves[1]) == 0;
}

// True when the 8 samples of each of the 8 rows at `samples` all equal the first.
bool blockRegionPlain(const uint8_t* samples, int32_t stride) {
  const uint64_t expected = samples[0] * 0x0101010101010101u;
  uint64_t differences = 0;
  for (int r = 0; r < 8; ++r) {
    uint64_t row;
    std::memcpy(&row, samples + static_cast<ptrdiff_t>(r) * stride, sizeof row);
    differences |= row ^ expected;
  }
  return differences == 0;
}

// True when all `count` bytes equal the first: the first 64 with it, every later byte with the
// byte 64 before it (the library's memcmp makes that the fastest test of a long stretch).
bool allSame(const uint8_t* bytes, size_t count) {
  constexpr size_t kHead = 64;
  const size_t head = count < kHead ? count : kHead;
  for (size_t i = 1; i < head; ++i) {
    if (bytes[i] != bytes[0]) return false;
  }
  return count <= kHead || std::memcmp(bytes, bytes + kHead, count - kHead) == 0;
}

// What makes a plain MCU or block code the same bits as the one before it: its flag and its
// samples. `plain` is false for anything else.
struct PlainKey {
  bool plain = false;
  uint8_t flag = 0;
  uint8_t samples[3] = {};

  bool repeats(const PlainKey& before) const {
    return plain && before.plain && flag == before.flag && samples[0] == before.samples[0] &&
           samples[1] == before.samples[1] && samples[2] == before.samples[2];
  }
};

// True when the restart and quantizer checks before the next `blocks` luminance blocks (of one
// flag) would only count them: no restart marker falls due and the quantizer stays.
bool checksOnlyCount(uint8_t flag, int32_t currentChoice, int32_t blocks,
                     const WicketState* state) {
  if (((flag >> 1) & 1) != currentChoice) return false;
  if (state->restartInterval <= 0) return true;
  const int32_t toRestart = state->restartInterval - state->restartCount;
  return toRestart < 0 || toRestart >= blocks;
}

}  // namespace

int32_t wicketCompressPlanes(int32_t blockCount, const uint8_t* flags, int32_t width,
                             int32_t sampleCount, const uint8_t* y, const uint8_t* cb,
                             const uint8_t* cr, int32_t capacity, uint8_t* output, uint32_t* length,
                             WicketState* state, HuffmanCoder* coder) {
  int32_t status = checkColourArguments(blockCount, flags, width, sampleCount, y, cb, cr, capacity,
                                        output, length, state, coder);
  if (status != 0) return status;
  status = checkColourGeometry(width, sampleCount, state);
  if (status != 0) return status;
  // The plane stages fail only on a quantizer that cannot divide, luminance first.
  if (!quantizersUsable(state->flatQuantizer, state->luminanceQuantTable)) return kWicketBadSize;
  wicketSetPlanarZigZag(0, width, state);
  if (!quantizersUsable(state->flatQuantizer, state->chrominanceQuantTable)) return kWicketBadSize;
  wicketSetPlanarZigZag(1, width / 2, state);
  wicketSetPlanarZigZag(2, width / 2, state);

  outputBuffer(output, static_cast<uint32_t>(capacity), coder);
  // Coding goes on after a failure so that every band keeps its restart marker; the first
  // failure is reported once the band is complete.
  int32_t failure = 0;
  const auto note = [&failure](int32_t result) {
    if (failure == 0 && result != 0) failure = result;
  };
  const int32_t blocksPerRow = width / 8;
  const int32_t blockRows = blockCount / blocksPerRow;
  const int32_t flat = state->flatQuantizer;
  const uint8_t* chroma[2] = {cb, cr};
  const StageForm form = stageForm();
  const PrepareBlock prepareBlock444 = fastPrepareBlock444Form(form);
  const PrepareBlock prepareBlock422 = fastPrepareBlock422Form(form);
  const CodeBlockFast codeBlockFast = codeBlockFastForm(form);
  const BlockSymbolCodes& lumaCodes = blockSymbolCodes(kLuminance, coder);
  const BlockSymbolCodes& chromaCodes = blockSymbolCodes(kChrominance, coder);
  // A plain MCU that repeats the one before it codes DC difference 0 and EOB in all four
  // blocks. Such MCUs, most of a page, are counted and written later as one bit pattern each.
  const bool holdPlain = lumaCodes.usable && chromaCodes.usable;
  RepeatedUnit plainMcu{};
  if (holdPlain) {
    const uint32_t unitCodes[8] = {lumaCodes.dc[0],   lumaCodes.ac[0],   lumaCodes.dc[0],
                                   lumaCodes.ac[0],   chromaCodes.dc[0], chromaCodes.ac[0],
                                   chromaCodes.dc[0], chromaCodes.ac[0]};
    buildRepeatedUnit(unitCodes, 8, &plainMcu);
  }
  int32_t held = 0;
  const auto writeHeld = [&] {
    const int32_t written = codeRepeatedUnitsFast(plainMcu, held, coder);
    int32_t* dc = state->dcPredictors;
    for (int32_t m = written; m < held; ++m) {
      note(codeDcOnlyBlockFast(dc[0], &dc[0], kLuminance, lumaCodes, coder));
      note(codeDcOnlyBlockFast(dc[0], &dc[0], kLuminance, lumaCodes, coder));
      note(codeDcOnlyBlockFast(dc[1], &dc[1], kChrominance, chromaCodes, coder));
      note(codeDcOnlyBlockFast(dc[2], &dc[2], kChrominance, chromaCodes, coder));
    }
    held = 0;
  };
  int32_t currentChoice = ((mcuFlag(flags, 0) >> 1) & 1) ^ 1;
  PlainKey previous;
  CoefficientBlock block;
  for (int32_t row = 0; row < blockRows; ++row) {
    const uint8_t* rowFlags = flags + static_cast<size_t>(row) * blocksPerRow;
    const size_t top = static_cast<size_t>(row) * 8 * width;
    // A block row that is one colour throughout, as most of a page is, is found in one pass
    // over each plane, and its MCUs need no test of their own.
    const size_t rowSamples = 8 * static_cast<size_t>(width);
    const bool rowPlain = allSame(y + top, rowSamples) && allSame(cb + top, rowSamples) &&
                          allSame(cr + top, rowSamples);
    for (int32_t j = 0; j < blocksPerRow / 2; ++j) {
      const uint8_t flag = mcuFlag(rowFlags, j);
      const size_t left = top + 16 * static_cast<size_t>(j);
      PlainKey key;
      key.plain =
          rowPlain || (mcuRegionPlain(y + left, width) && mcuRegionPlain(cb + left, width) &&
                       mcuRegionPlain(cr + left, width));
      key.flag = flag;
      key.samples[0] = y[left];
      key.samples[1] = cb[left];
      key.samples[2] = cr[left];
      if (holdPlain && key.repeats(previous) && checksOnlyCount(flag, currentChoice, 2, state)) {
        ++held;
        state->restartCount += 2;
        continue;
      }
      if (held > 0) writeHeld();
      previous = key;
      // Unrolled: a loop of two turns between the coder's branches is mispredicted often.
#pragma GCC unroll 2
      for (int32_t half = 0; half < 2; ++half) {
        note(beforeLuminanceBlock(flag, &currentChoice, 0, 2, state, coder));
        if (prepareBlock444(y + left + 8 * half, width, flag, flat, state->luminanceQuantTable,
                            block)) {
          note(
              codeDcOnlyBlockFast(block[0], &state->dcPredictors[0], kLuminance, lumaCodes, coder));
        } else {
          note(codeBlockFast(block, &state->dcPredictors[0], kLuminance, lumaCodes, coder));
        }
      }
#pragma GCC unroll 2
      for (int32_t p = 1; p < 3; ++p) {
        if (prepareBlock422(chroma[p - 1] + left, width, flag, flat, state->chrominanceQuantTable,
                            block)) {
          note(codeDcOnlyBlockFast(block[0], &state->dcPredictors[p], kChrominance, chromaCodes,
                                   coder));
        } else {
          note(codeBlockFast(block, &state->dcPredictors[p], kChrominance, chromaCodes, coder));
        }
      }
    }
  }
  if (held > 0) writeHeld();
  note(afterLastBlock(state, coder));
  note(finishEncoding(length, coder));
  return failure == 0 ? 0 : kWicketBadSize;
}

int32_t wicketCompressMonoPlane(int32_t blockCount, const uint8_t* flags, int32_t width,
                                int32_t sampleCount, const uint8_t* plane, int32_t capacity,
                                uint8_t* output, uint32_t* length, WicketState* state,
                                HuffmanCoder* coder) {
  return wicketCompressSeparatedPlanes(blockCount, flags, width, sampleCount, plane, nullptr,
                                       nullptr, capacity, output, nullptr, nullptr, length, nullptr,
                                       nullptr, state, coder);
}

int32_t wicketCompressSeparatedPlanes(int32_t blockCount, const uint8_t* flags, int32_t width,
                                      int32_t sampleCount, const uint8_t* y, const uint8_t* cb,
                                      const uint8_t* cr, int32_t capacity, uint8_t* yOutput,
                                      uint8_t* cbOutput, uint8_t* crOutput, uint32_t* yLength,
                                      uint32_t* cbLength, uint32_t* crLength, WicketState* state,
                                      HuffmanCoder* coder) {
  int32_t status =
      checkSeparatedArguments(flags, sampleCount, y, cb, cr, capacity, yOutput, cbOutput, crOutput,
                              yLength, cbLength, crLength, state, coder);
  if (status != 0) return status;
  status = checkSeparatedGeometry(blockCount, width, sampleCount);
  if (status != 0) return status;
  if (!quantizersUsable(state->flatQuantizer, state->luminanceQuantTable)) return kWicketBadSize;
  wicketSetPlanarZigZag(0, width, state);

  outputBuffer(yOutput, static_cast<uint32_t>(capacity), coder);
  const int32_t blocksPerRow = width / 8;
  const int32_t blockRows = blockCount / blocksPerRow;
  const StageForm form = stageForm();
  const PrepareBlock prepareBlock444 = fastPrepareBlock444Form(form);
  const CodeBlockFast codeBlockFast = codeBlockFastForm(form);
  const BlockSymbolCodes& codes = blockSymbolCodes(kLuminance, coder);
  // Plain blocks that repeat the block before them are counted and written later, as in the
  // colour encoder.
  RepeatedUnit plainBlock{};
  if (codes.usable) {
    const uint32_t unitCodes[2] = {codes.dc[0], codes.ac[0]};
    buildRepeatedUnit(unitCodes, 2, &plainBlock);
  }
  int32_t held = 0;
  // Writes the held blocks; false after a coder failure, with the restart count of the block
  // that failed, as block-by-block coding would have left it.
  const auto writeHeld = [&] {
    const int32_t written = codeRepeatedUnitsFast(plainBlock, held, coder);
    for (int32_t m = written; m < held; ++m) {
      int32_t* dc = &state->dcPredictors[0];
      if (codeDcOnlyBlockFast(*dc, dc, kLuminance, codes, coder) != 0) {
        state->restartCount -= held - m - 1;
        return false;
      }
    }
    held = 0;
    return true;
  };
  int32_t currentChoice = ((flags[0] >> 1) & 1) ^ 1;
  PlainKey previous;
  CoefficientBlock block;
  for (int32_t row = 0; row < blockRows; ++row) {
    const size_t top = static_cast<size_t>(row) * 8 * width;
    const bool rowPlain = allSame(y + top, 8 * static_cast<size_t>(width));
    for (int32_t x = 0; x < width; x += 8) {
      const uint8_t flag = flags[row * blocksPerRow + x / 8];
      PlainKey key;
      key.plain = rowPlain || blockRegionPlain(y + top + x, width);
      key.flag = flag;
      key.samples[0] = y[top + x];
      if (codes.usable && key.repeats(previous) && checksOnlyCount(flag, currentChoice, 1, state)) {
        ++held;
        ++state->restartCount;
        continue;
      }
      if (held > 0 && !writeHeld()) return kWicketBadSize;
      previous = key;
      if (beforeLuminanceBlock(flag, &currentChoice, 0, 0, state, coder) != 0) {
        return kWicketBadSize;
      }
      const int32_t status =
          prepareBlock444(y + top + x, width, flag, state->flatQuantizer,
                          state->luminanceQuantTable, block)
              ? codeDcOnlyBlockFast(block[0], &state->dcPredictors[0], kLuminance, codes, coder)
              : codeBlockFast(block, &state->dcPredictors[0], kLuminance, codes, coder);
      if (status != 0) return kWicketBadSize;
    }
  }
  if (held > 0 && !writeHeld()) return kWicketBadSize;
  if (afterLastBlock(state, coder) != 0) return kWicketBadSize;
  return finishEncoding(yLength, coder) != 0 ? kWicketBadSize : 0;
}

int32_t wicketCompressPlanesReference(int32_t blockCount, const uint8_t* flags, int32_t width,
                                      int32_t sampleCount, const uint8_t* y, const uint8_t* cb,
                                      const uint8_t* cr, int32_t capacity, uint8_t* output,
                                      uint32_t* length, WicketState* state, HuffmanCoder* coder) {
  const int32_t checked = checkColourArguments(blockCount, flags, width, sampleCount, y, cb, cr,
                                               capacity, output, length, state, coder);
  if (checked != 0) return checked;

  const size_t samples = static_cast<size_t>(sampleCount);
  std::unique_ptr<int32_t[]> planes[3] = {allocate<int32_t>(samples), allocate<int32_t>(samples),
                                          allocate<int32_t>(samples)};
  std::unique_ptr<uint8_t[]> chromaMap = allocate<uint8_t>(static_cast<size_t>(blockCount));
  std::unique_ptr<uint8_t[]> lumaMap = allocate<uint8_t>(static_cast<size_t>(blockCount));
  if (!planes[0] || !planes[1] || !planes[2] || !chromaMap || !lumaMap) {
    return kWicketMissingArgument;
  }

  const int32_t blocksPerRow = width / 8;
  const int32_t blockRows = blockCount / blocksPerRow;
  if (state->sampleType == kSampleType422 && colourSizesFit(width, sampleCount)) {
    for (int32_t row = 0; row < blockRows; ++row) {
      const uint8_t* rowFlags = flags + row * blocksPerRow;
      for (int32_t j = 0; j < blocksPerRow / 2; ++j) {
        const uint8_t merged = mcuFlag(rowFlags, j);
        chromaMap[row * (blocksPerRow / 2) + j] = merged;
        lumaMap[row * blocksPerRow + 2 * j] = merged;
        lumaMap[row * blocksPerRow + 2 * j + 1] = merged;
      }
    }
  }
  const int32_t geometry = checkColourGeometry(width, sampleCount, state);
  if (geometry != 0) return geometry;

  const uint8_t* sources[3] = {y, cb, cr};
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t status =
        preparePlane(p, sources[p], width, sampleCount, p == 0 ? kSampleType444 : kSampleType422,
                     p == 0 ? kLuminanceClass : kChrominanceClass,
                     p == 0 ? lumaMap.get() : chromaMap.get(), planes[p].get(), state);
    if (status != 0) return status;
  }

  outputBuffer(output, static_cast<uint32_t>(capacity), coder);
  int32_t failure = 0;
  const auto note = [&failure](int32_t status) {
    if (failure == 0 && status != 0) failure = status;
  };
  const int32_t chromaWidth = width / 2;
  int32_t currentChoice = ((lumaMap[0] >> 1) & 1) ^ 1;
  for (int32_t row = 0; row < blockRows; ++row) {
    const int32_t top = row * 8;
    for (int32_t x = 0; x < width; x += 8) {
      const int32_t b = row * blocksPerRow + x / 8;
      note(beforeLuminanceBlock(lumaMap[b], &currentChoice, 0, 2, state, coder));
      note(codeBlock(planes[0].get() + static_cast<size_t>(top) * width + x,
                     state->zigZagOffsets[0], &state->dcPredictors[0], kLuminance, coder));
      if ((b & 1) != 0) {
        const size_t chromaBlock = static_cast<size_t>(top) * chromaWidth + (x - 8) / 2;
        for (int32_t p = 1; p < 3; ++p) {
          note(codeBlock(planes[p].get() + chromaBlock, state->zigZagOffsets[p],
                         &state->dcPredictors[p], kChrominance, coder));
        }
      }
    }
  }
  note(afterLastBlock(state, coder));
  note(finishEncoding(length, coder));
  return failure == 0 ? 0 : kWicketBadSize;
}

int32_t wicketCompressMonoPlaneReference(int32_t blockCount, const uint8_t* flags, int32_t width,
                                         int32_t sampleCount, const uint8_t* plane,
                                         int32_t capacity, uint8_t* output, uint32_t* length,
                                         WicketState* state, HuffmanCoder* coder) {
  const int32_t checked =
      checkSeparatedArguments(flags, sampleCount, plane, nullptr, nullptr, capacity, output,
                              nullptr, nullptr, length, nullptr, nullptr, state, coder);
  if (checked != 0) return checked;

  const size_t samples = sampleCount > 0 ? static_cast<size_t>(sampleCount) : 0;
  std::unique_ptr<int32_t[]> coefficients = allocate<int32_t>(samples);
  if (!coefficients) return kWicketNoMemory;
  const int32_t geometry = checkSeparatedGeometry(blockCount, width, sampleCount);
  if (geometry != 0) return geometry;

  const int32_t status = preparePlane(0, plane, width, sampleCount, kSampleType444, kLuminanceClass,
                                      flags, coefficients.get(), state);
  if (status != 0) return status;

  outputBuffer(output, static_cast<uint32_t>(capacity), coder);
  const int32_t blocksPerRow = width / 8;
  const int32_t blockRows = blockCount / blocksPerRow;
  int32_t currentChoice = ((flags[0] >> 1) & 1) ^ 1;
  for (int32_t row = 0; row < blockRows; ++row) {
    for (int32_t x = 0; x < width; x += 8) {
      const int32_t b = row * blocksPerRow + x / 8;
      if (beforeLuminanceBlock(flags[b], &currentChoice, 0, 0, state, coder) != 0 ||
          codeBlock(coefficients.get() + static_cast<size_t>(row) * 8 * width + x,
                    state->zigZagOffsets[0], &state->dcPredictors[0], kLuminance, coder) != 0) {
        return kWicketBadSize;
      }
    }
  }
  if (afterLastBlock(state, coder) != 0) return kWicketBadSize;
  return finishEncoding(length, coder) != 0 ? kWicketBadSize : 0;
}
