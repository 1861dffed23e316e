// SPDX-License-Identifier: Apache-2.0
#include "hdc/cbuffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Free space for the given index pair; one position always stays free.
uint32_t freeSpace(uint32_t capacity, uint32_t writeIndex, uint32_t readIndex) {
  // Equal indices mean an empty ring, so a full one must keep the write index one position behind
  // the read index. With capacity 7 (positions 0 to 7), write 6 and read 2 leave 7 + 2 - 6 = 3
  // free; write 1 and read 5 leave 5 - 1 - 1 = 3; write 4 and read 5 leave 0.
  if (writeIndex == readIndex) return capacity;
  if (writeIndex > readIndex) return capacity + readIndex - writeIndex;
  return readIndex - writeIndex - 1;
}

}  // namespace

bool cbufferCreate(cbuffer* ring, uint32_t capacity) {
  ring->capacity = capacity;
  ring->writeIndex.store(0, std::memory_order_relaxed);
  ring->readIndex.store(0, std::memory_order_relaxed);
  ring->storage = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(capacity) + 1));
  if (!ring->storage) {
    perror("ERROR: Unable to allocate memory");
    return false;
  }
  return true;
}

// Resets the indices with relaxed stores and takes no lock, so both threads must have finished
// with the ring first. A second call does no harm, as freeing null does nothing.
void cbufferFree(cbuffer* ring) {
  std::free(ring->storage);
  ring->storage = nullptr;
  ring->capacity = 0;
  ring->writeIndex.store(0, std::memory_order_relaxed);
  ring->readIndex.store(0, std::memory_order_relaxed);
}

bool cbufferIsEmpty(const cbuffer* ring) {
  return ring->writeIndex.load(std::memory_order_acquire) ==
         ring->readIndex.load(std::memory_order_acquire);
}

uint32_t cbufferGetAvailableSpace(const cbuffer* ring) {
  if (!ring->storage) return 0;
  return freeSpace(ring->capacity, ring->writeIndex.load(std::memory_order_acquire),
                   ring->readIndex.load(std::memory_order_acquire));
}

uint32_t cbufferGetAvailableBytes(const cbuffer* ring) {
  if (!ring->storage) return 0;
  return ring->capacity - cbufferGetAvailableSpace(ring);
}

bool cbufferWriteBytes(cbuffer* ring, const void* bytes, uint32_t count) {
  if (count == 0) return true;
  // The writer alone changes this index, so a relaxed load suffices. The acquire load of the read
  // index pairs with the reader's release store: space counted as free has already been copied out
  // or discarded.
  const uint32_t writeIndex = ring->writeIndex.load(std::memory_order_relaxed);
  const uint32_t readIndex = ring->readIndex.load(std::memory_order_acquire);
  if (!ring->storage || count > freeSpace(ring->capacity, writeIndex, readIndex)) return false;
  const uint32_t size = ring->capacity + 1;
  const uint32_t tail = size - writeIndex;
  const auto* src = static_cast<const uint8_t*>(bytes);
  // With capacity 7, write index 6 and count 4, tail is 2: two bytes go to positions 6 and 7, two
  // to 0 and 1, and the index becomes 10 % 8 = 2.
  if (count > tail) {
    std::memcpy(ring->storage + writeIndex, src, tail);
    std::memcpy(ring->storage, src + tail, count - tail);
  } else {
    std::memcpy(ring->storage + writeIndex, src, count);
  }
  // Stored only after the copy, with release order, so a reader that sees the new index also sees
  // the bytes. The sum is 64-bit so that it cannot wrap before the modulo.
  ring->writeIndex.store(static_cast<uint32_t>((uint64_t{writeIndex} + count) % size),
                         std::memory_order_release);
  return true;
}

bool cbufferReadBytes(cbuffer* ring, void* bytes, uint32_t count) {
  if (count == 0) return true;
  const uint32_t readIndex = ring->readIndex.load(std::memory_order_relaxed);
  const uint32_t writeIndex = ring->writeIndex.load(std::memory_order_acquire);
  // Capacity less free space is the number of bytes waiting.
  if (!ring->storage || count > ring->capacity - freeSpace(ring->capacity, writeIndex, readIndex))
    return false;
  const uint32_t size = ring->capacity + 1;
  const uint32_t tail = size - readIndex;
  auto* dst = static_cast<uint8_t*>(bytes);
  if (count > tail) {
    std::memcpy(dst, ring->storage + readIndex, tail);
    std::memcpy(dst + tail, ring->storage, count - tail);
  } else {
    std::memcpy(dst, ring->storage + readIndex, count);
  }
  // Releasing the index hands the space back to the writer, so it must follow the copy.
  ring->readIndex.store(static_cast<uint32_t>((uint64_t{readIndex} + count) % size),
                        std::memory_order_release);
  return true;
}

cbufferPieces cbufferPeek(const cbuffer* ring) {
  if (!ring->storage) return {};
  const uint32_t readIndex = ring->readIndex.load(std::memory_order_relaxed);
  const uint32_t writeIndex = ring->writeIndex.load(std::memory_order_acquire);
  const uint8_t* start = ring->storage + readIndex;
  // An empty ring gives a non-null first piece of zero bytes.
  if (writeIndex >= readIndex) return {start, writeIndex - readIndex, nullptr, 0};
  return {start, ring->capacity + 1 - readIndex, ring->storage, writeIndex};
}

// Copies nothing, but once the index moves the writer may overwrite the dropped bytes, so pointers
// to them from cbufferPeek are no longer valid.
bool cbufferDiscard(cbuffer* ring, uint32_t count) {
  if (count == 0) return true;
  const uint32_t readIndex = ring->readIndex.load(std::memory_order_relaxed);
  const uint32_t writeIndex = ring->writeIndex.load(std::memory_order_acquire);
  if (!ring->storage || count > ring->capacity - freeSpace(ring->capacity, writeIndex, readIndex))
    return false;
  const uint32_t size = ring->capacity + 1;
  ring->readIndex.store(static_cast<uint32_t>((uint64_t{readIndex} + count) % size),
                        std::memory_order_release);
  return true;
}
