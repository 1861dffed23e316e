// SPDX-License-Identifier: Apache-2.0
// Baseline JPEG entropy coder: bit writer with byte stuffing, DC/AC symbols and markers.
#pragma once

#include <cstdint>

#include "compress/huffmancodec.h"

// Status codes of the coder.
constexpr int32_t kCoderMissingArgument = 1;
constexpr int32_t kCoderBadBitLength = 2;
constexpr int32_t kCoderOutputFull = 1312;
constexpr int32_t kCoderMagnitudeTooLarge = 1314;

// Component-class selectors of the symbol operations (any non-zero value selects chrominance).
constexpr uint8_t kLuminance = 0;
constexpr uint8_t kChrominance = 1;

// T.81 Annex K tables K.3 to K.6 as code counts per length and symbols in code order.
extern const uint32_t huffmanLuminanceDCCodes[kHuffmanCodeLengths];
extern const uint32_t huffmanLuminanceDCCategory[kHuffmanDcEntries];
extern const uint32_t huffmanChromDCCodes[kHuffmanCodeLengths];
extern const uint32_t huffmanChromDCCategory[kHuffmanDcEntries];
extern const uint32_t huffmanLuminanceACCodes[kHuffmanCodeLengths];
extern const uint32_t huffmanLuminanceRSValues[kHuffmanAcEntries];
extern const uint32_t huffmanChromACCodes[kHuffmanCodeLengths];
extern const uint32_t huffmanChromRSValues[kHuffmanAcEntries];

// Coder context, owned by one thread and reused for every band.
struct HuffmanCoder {
  uint8_t categoryTable[2048];
  uint8_t* outputPosition;
  uint32_t capacity;
  uint32_t bytesWritten;
  uint8_t byteStuffing;
  uint32_t bitAccumulator;
  int32_t bitCount;
  int32_t restartIndex;
  HuffmanTableSet luminanceTables;
  HuffmanTableSet chrominanceTables;
  HuffmanCodec luminanceCodec;
  HuffmanCodec chrominanceCodec;
};

// Loads the tables and puts the coder into its initial state (no buffer, stuffing off, RST0 next).
void setHuffman(HuffmanCoder* coder);

// Sets the number n of the next RSTn marker; any integer is taken modulo 8.
void setRestartIndex(int32_t index, HuffmanCoder* coder);

// Builds the luminance codes and then the chrominance codes; 0 or the first error.
int32_t initialize(HuffmanCoder* coder);

// Attaches an output buffer of `capacity` bytes; pending bits are kept.
int32_t outputBuffer(uint8_t* buffer, uint32_t capacity, HuffmanCoder* coder);

// Turns byte stuffing on; returns the previous setting.
uint8_t setByteStuffing(HuffmanCoder* coder);

// Turns byte stuffing off; returns the previous setting.
uint8_t clearByteStuffing(HuffmanCoder* coder);

// Appends the low `length` (0..16) bits of `code`, most significant first.
int32_t outputBits(uint32_t code, int32_t length, HuffmanCoder* coder);

// Pads the pending bits with 1-bits to a whole byte and stores it.
int32_t flushOutput(HuffmanCoder* coder);

// Codes one DC difference with the selected class's codes.
int32_t dcSymbol(int32_t difference, uint8_t selector, HuffmanCoder* coder);

// Codes `run` zero coefficients followed by the non-zero coefficient `value`.
int32_t acSymbol(int32_t run, int32_t value, uint8_t selector, HuffmanCoder* coder);

// Codes a run of sixteen zero coefficients (ZRL).
int32_t zrlSymbol(uint8_t selector, HuffmanCoder* coder);

// Codes end of block (EOB).
int32_t eobSymbol(uint8_t selector, HuffmanCoder* coder);

// Writes the next restart marker RSTn on a byte boundary and advances n cyclically.
int32_t restartMarker(HuffmanCoder* coder);

// Writes FF 2B (flat quantizer, `quantizer` non-zero) or FF 2C (scaled tables) on a byte boundary.
int32_t quantizationTableMarker(uint8_t quantizer, HuffmanCoder* coder);

// Flushes the pending bits and reports the bytes stored since the buffer was attached.
int32_t finishEncoding(uint32_t* length, HuffmanCoder* coder);
