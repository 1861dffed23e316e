// SPDX-License-Identifier: Apache-2.0
// A fixed-size byte ring for exactly one writing and one reading thread, without locks.
// Writes and reads are all-or-nothing; nothing ever blocks.
#pragma once

#include <atomic>
#include <cstdint>

struct cbuffer {
  uint32_t capacity = 0;                // bytes the ring can hold at once
  std::atomic<uint32_t> writeIndex{0};  // changed only by the writer
  std::atomic<uint32_t> readIndex{0};   // changed only by the reader
  uint8_t* storage = nullptr;           // capacity + 1 bytes; null when creation failed
};

// Obtains capacity + 1 bytes of storage; false (with an ERROR line) when that fails.
bool cbufferCreate(cbuffer* ring, uint32_t capacity);
// Releases the storage; the ring must be created again before further use.
void cbufferFree(cbuffer* ring);
// True when no byte is waiting.
bool cbufferIsEmpty(const cbuffer* ring);
// Bytes a write may add now.
uint32_t cbufferGetAvailableSpace(const cbuffer* ring);
// Bytes waiting to be read.
uint32_t cbufferGetAvailableBytes(const cbuffer* ring);
// Appends all `count` bytes, or nothing (false) when they do not fit.
bool cbufferWriteBytes(cbuffer* ring, const void* bytes, uint32_t count);
// Takes `count` bytes, or nothing (false) when fewer are waiting.
bool cbufferReadBytes(cbuffer* ring, void* bytes, uint32_t count);

// The bytes waiting, in place: at most two contiguous pieces, oldest first. The reader may use
// them until it discards them.
struct cbufferPieces {
  const uint8_t* first;
  uint32_t firstCount;
  const uint8_t* second;
  uint32_t secondCount;
};
cbufferPieces cbufferPeek(const cbuffer* ring);
// Drops the `count` oldest waiting bytes, or nothing (false) when fewer are waiting.
bool cbufferDiscard(cbuffer* ring, uint32_t count);
