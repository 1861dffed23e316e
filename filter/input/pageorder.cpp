// SPDX-License-Identifier: Apache-2.0
#include "filter/input/pageorder.h"

#include <algorithm>
#include <utility>

// Reader threads put coded pages into a map keyed by page number, and the job removes them in
// number order. One mutex guards the map, its byte count and the end marks, and one condition
// variable serves both sides, so each waiter tests its own condition again after a wake-up.
// beginPageOrder sets the first number to leave and comes before any hand-over.
uint64_t codedBytes(const CodedPage& page) {
  uint64_t bytes = 0;
  for (const std::vector<uint8_t>& image : page.images) bytes += image.size();
  return bytes;
}

uint64_t heldPageLimit(int converters) {
  // Up to four converters the default of 64 MiB holds; six give 96 MiB. A negative count becomes 0
  // before the cast, which would otherwise make it huge.
  return std::max(kHeldPageBytes,
                  kHeldPageBytesPerConverter * static_cast<uint64_t>(std::max(converters, 0)));
}

void beginPageOrder(PageOrder* order, int firstPage, uint64_t limitBytes) {
  std::lock_guard<std::mutex> lock(order->mutex);
  order->waiting.clear();
  order->next = firstPage;
  order->heldBytes = order->peakHeldBytes = 0;
  order->limitBytes = limitBytes;
  order->waitingReaders = 0;
  order->lastPage = 0;
  order->stopped = false;
}

namespace {

bool beyondTheEnd(const PageOrder& order, int page) {
  return order.lastPage > 0 && page > order.lastPage;
}

}  // namespace

bool handOverPage(PageOrder* order, CodedPage page) {
  const uint64_t bytes = codedBytes(page);
  std::unique_lock<std::mutex> lock(order->mutex);
  // The next page enters even past the limit: the job waits for exactly that page, so holding it
  // back would block both sides.
  const auto mayEnter = [&] {
    return order->stopped || beyondTheEnd(*order, page.number) || page.number == order->next ||
           order->heldBytes + bytes <= order->limitBytes;
  };
  if (!mayEnter()) {
    order->waitingReaders++;
    order->changed.notify_all();
    order->changed.wait(lock, mayEnter);
    order->waitingReaders--;
  }
  if (order->stopped || beyondTheEnd(*order, page.number)) return false;
  order->heldBytes += bytes;
  order->peakHeldBytes = std::max(order->peakHeldBytes, order->heldBytes);
  const int number = page.number;
  order->waiting.insert_or_assign(number, std::move(page));
  order->changed.notify_all();
  return true;
}

bool takeNextPage(PageOrder* order, CodedPage* page) {
  std::unique_lock<std::mutex> lock(order->mutex);
  order->changed.wait(lock, [&] {
    return order->stopped || beyondTheEnd(*order, order->next) || order->waiting.count(order->next);
  });
  if (order->stopped || beyondTheEnd(*order, order->next)) return false;
  auto entry = order->waiting.find(order->next);
  *page = std::move(entry->second);
  order->waiting.erase(entry);
  // Counted from the moved page, since the map entry's images have been moved out.
  order->heldBytes -= codedBytes(*page);
  // A reader waiting with the new next page may now enter, whatever its size.
  order->next++;
  order->changed.notify_all();
  return true;
}

void endPageOrderAt(PageOrder* order, int page) {
  std::lock_guard<std::mutex> lock(order->mutex);
  // The end only moves forward: after 40, a call with 25 lowers it, and a later 30 changes
  // nothing.
  if (order->lastPage > 0 && order->lastPage <= page) return;
  order->lastPage = page;
  for (auto entry = order->waiting.upper_bound(page); entry != order->waiting.end();) {
    order->heldBytes -= codedBytes(entry->second);
    entry = order->waiting.erase(entry);
  }
  order->changed.notify_all();
}

void stopPageOrder(PageOrder* order) {
  std::lock_guard<std::mutex> lock(order->mutex);
  order->stopped = true;
  order->waiting.clear();
  order->heldBytes = 0;
  order->changed.notify_all();
}
