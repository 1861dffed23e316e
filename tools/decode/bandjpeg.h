// SPDX-License-Identifier: Apache-2.0
// Turns the coded bands of one image into a standard JPEG file and decodes it with libjpeg.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Wraps the coded data of one image (the concatenated bands, as sent in its 0xF6 ReadImage block)
// into a baseline JPEG file: SOI, DQT with all quantizers 1, SOF0 (colour: Y 2x1, Cb 1x1, Cr 1x1;
// grey: one component), the four Annex K Huffman tables, DRI of one block row of MCUs, SOS, the
// data without its quantizer markers (FF 2B / FF 2C) and without the final restart marker, EOI.
std::vector<uint8_t> wrapImageAsJpeg(const uint8_t* coded, size_t length, uint32_t width,
                                     uint32_t rows, bool color);

// Decodes that data into pixels: 1 byte per pixel (grey) or R, G, B (colour), width x rows
// pixels. Returns false and sets *error on malformed data.
bool decodeImageData(const uint8_t* coded, size_t length, uint32_t width, uint32_t rows, bool color,
                     std::vector<uint8_t>* pixels, std::string* error);
