// SPDX-License-Identifier: Apache-2.0
#include "filter/output/bandpool.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "filter/output/bandcoder.h"
#include "filter/output/pageprogram.h"
#include "filter/state/processors.h"

namespace {

constexpr int kDefaultMaxThreads = 8;
// Memory the band slots may take: the page loop can read a good part of a page ahead of the
// coders (about 200 bands of a 600 dpi colour page), so that the converter seldom waits.
constexpr size_t kSlotBudget = size_t{24} << 20;
constexpr uint32_t kMaxSlots = 1024;

// Everything the page loop, the coding threads and the sending thread share. Band sequence
// numbers count every band of the job; band n lives in slot n % slotCount.
struct BandPool {
  BandLayout layout{};
  uint32_t slotCount = 0;
  std::unique_ptr<BandSlot[]> slots;
  std::unique_ptr<uint8_t[]> pixelArena;  // slotCount x imageBytes
  // The pixel buffers no band holds. A band holds one from its slot's acquisition until it is
  // coded; the buffer freed last is taken first, so that the page loop writes into memory still
  // in its caches.
  std::vector<uint8_t*> freePixels;
  std::unique_ptr<uint8_t[]> codedArena;  // slotCount x coded capacity, touched only as used
  uint32_t codedCapacity = 0;

  std::mutex mutex;
  // Idle coding threads wait each on its own condition; the one that went idle last is woken
  // first, so that work goes to a thread whose caches still hold its coder.
  std::unique_ptr<std::condition_variable[]> wakeCoder;
  std::vector<uint32_t> idleCoders;    // a stack of thread numbers
  std::condition_variable imageCoded;  // the sending thread waits for a whole image
  std::condition_variable bandsSent;   // the page loop waits for free slots or the page end
  uint64_t published = 0;              // bands handed over by the page loop
  uint64_t claimed = 0;                // bands taken by a coding thread
  uint64_t codedBefore = 0;            // every band before this one is coded
  uint64_t imagesCoded = 0;            // images whose every band is coded
  uint64_t imagesSent = 0;             // images sent
  uint64_t sent = 0;                   // bands sent, whose slots are free again
  uint32_t codedAhead = 0;             // bands coded by the page loop, not yet claimed
  std::vector<bool> coded;             // per slot: coded, beyond codedBefore
  std::vector<bool> codedByReader;     // per slot: coded already by the page loop
  bool stopping = false;
  ImageKeeper keep;

  // The page loop's own coder, for the bands it codes itself.
  std::unique_ptr<BandCoder> readerCoder;

  std::vector<std::thread> coders;
  std::thread sender;
  bool running = false;
};

BandPool pool;

std::unique_ptr<BandCoder> makeCoder() {
  return makeBandCoder(pool.layout);
}

bool endsImage(const BandSlot& slot) {
  return slot.lastOfPage || slot.indexInImage + 1 == kBandsPerImage;
}

// Marks `band` coded, with the pool's lock held. True when the sending thread is to be
// woken: an image has all of its bands now, or the threads are stopping and every band handed
// over is coded.
bool markCoded(uint64_t band) {
  BandPool& p = pool;
  BandSlot& slot = p.slots[band % p.slotCount];
  p.coded[band % p.slotCount] = true;
  p.freePixels.push_back(slot.pixels);
  slot.pixels = nullptr;
  bool wake = false;
  while (p.codedBefore < p.published && p.coded[p.codedBefore % p.slotCount]) {
    const uint32_t index = static_cast<uint32_t>(p.codedBefore % p.slotCount);
    p.coded[index] = false;
    p.codedBefore++;
    if (endsImage(p.slots[index])) {
      p.imagesCoded++;
      wake = true;
    }
  }
  return wake || (p.stopping && p.codedBefore == p.published);
}

// Takes the coding thread that went idle last off the idle stack and wakes it, with the
// pool's lock held; null when every thread is awake.
std::condition_variable* takeIdleCoder() {
  BandPool& p = pool;
  if (p.idleCoders.empty()) return nullptr;
  const uint32_t number = p.idleCoders.back();
  p.idleCoders.pop_back();
  return &p.wakeCoder[number];
}

bool isIdle(uint32_t number) {
  const std::vector<uint32_t>& idle = pool.idleCoders;
  return std::find(idle.begin(), idle.end(), number) != idle.end();
}

void codingThread(uint32_t number) {
  BandPool& p = pool;
  const std::unique_ptr<BandCoder> coder = makeCoder();
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    if (!p.stopping && p.claimed == p.published) {
      p.idleCoders.push_back(number);
      p.wakeCoder[number].wait(lock, [&] { return p.stopping || !isIdle(number); });
    }
    if (p.claimed == p.published) {
      if (!p.stopping) continue;
      return;  // stopping, nothing left
    }
    const uint64_t band = p.claimed++;
    const uint32_t index = static_cast<uint32_t>(band % p.slotCount);
    BandSlot& slot = p.slots[index];
    // A band the page loop coded itself is passed over while the lock is held, so that its
    // slot cannot be sent and reused before it is.
    if (p.codedByReader[index]) {
      p.codedByReader[index] = false;
      p.codedAhead--;
      continue;
    }
    lock.unlock();
    slot.codedLength = codeBand(coder.get(), slot.pixels, slot.indexInImage, slot.coded);
    lock.lock();
    if (markCoded(band)) p.imageCoded.notify_one();
  }
}

// Sends the image of the `count` bands that end before band `end`.
void sendImage(uint64_t end, uint32_t count, std::vector<CodedBand>* bands,
               std::vector<uint8_t>* image, const ImageKeeper& keep) {
  bands->clear();
  for (uint64_t band = end - count; band < end; band++) {
    const BandSlot& slot = pool.slots[band % pool.slotCount];
    bands->push_back({slot.coded, slot.codedLength});
  }
  const BandSlot& first = pool.slots[(end - count) % pool.slotCount];
  image->clear();
  assembleImage(image, first.startRow, pool.layout.width, *bands);
  sendBytes(image->data(), image->size());
  if (keep) keep(image->data(), image->size());
}

void sendingThread() {
  BandPool& p = pool;
  std::vector<CodedBand> bands;
  bands.reserve(kBandsPerImage);
  std::vector<uint8_t> image;  // reused: grows to the largest image and stays
  std::unique_lock<std::mutex> lock(p.mutex);
  for (;;) {
    p.imageCoded.wait(lock, [&] {
      return p.imagesCoded > p.imagesSent || (p.stopping && p.codedBefore == p.published);
    });
    if (p.imagesCoded == p.imagesSent) return;  // stopping, and every image handed over is sent
    // The image runs from the first band not sent to the first band that ends an image.
    uint64_t end = p.sent;
    while (!endsImage(p.slots[end % p.slotCount])) end++;
    end++;
    const auto count = static_cast<uint32_t>(end - p.sent);
    const ImageKeeper& keep = p.keep;
    lock.unlock();
    sendImage(end, count, &bands, &image, keep);
    lock.lock();
    p.imagesSent++;
    p.sent = end;
    p.bandsSent.notify_all();
  }
}

}  // namespace

int codingThreadCount() {
  const int asked = countSetting(std::getenv("QUILLPRESS_THREADS"));
  return asked > 0 ? asked : std::min(usableProcessors(), kDefaultMaxThreads);
}

void setUpBandCoding(const BandLayout& layout) {
  BandPool& p = pool;
  p.layout = layout;
  const uint32_t threads = static_cast<uint32_t>(codingThreadCount());
  // Room for the image being gathered, the bands being coded and as many again read ahead.
  const uint32_t least = kBandsPerImage + 4 * threads + 8;
  const size_t byBudget = layout.imageBytes ? kSlotBudget / layout.imageBytes : kMaxSlots;
  p.slotCount = static_cast<uint32_t>(
      std::clamp<size_t>(byBudget, least, std::max<size_t>(least, kMaxSlots)));
  p.codedCapacity = codedCapacity(layout);
  // Neither arena is cleared: the page loop writes every byte of a band's lines, and only the
  // coded bytes a coder stored are ever read.
  p.pixelArena.reset(new uint8_t[size_t{p.slotCount} * layout.imageBytes + 1]);
  p.codedArena.reset(new uint8_t[size_t{p.slotCount} * p.codedCapacity + 1]);
  p.slots = std::make_unique<BandSlot[]>(p.slotCount);
  p.freePixels.clear();
  for (uint32_t i = 0; i < p.slotCount; i++) {
    p.slots[i] = {};
    p.freePixels.push_back(p.pixelArena.get() + size_t{p.slotCount - 1 - i} * layout.imageBytes);
    p.slots[i].coded = p.codedArena.get() + size_t{i} * p.codedCapacity;
  }
  p.coded.assign(p.slotCount, false);
  p.codedByReader.assign(p.slotCount, false);
  p.readerCoder.reset();
  p.published = p.claimed = p.codedBefore = p.imagesCoded = p.imagesSent = p.sent = 0;
  p.codedAhead = 0;
}

void releaseBandCoding() {
  BandPool& p = pool;
  p.slots.reset();
  p.pixelArena.reset();
  p.freePixels.clear();
  p.codedArena.reset();
  p.coded.clear();
  p.codedByReader.clear();
  p.readerCoder.reset();
  p.slotCount = 0;
}

bool startBandCoding() {
  BandPool& p = pool;
  if (p.running) return true;
  p.stopping = false;
  try {
    p.sender = std::thread(sendingThread);
    // With one coding thread, the page loop codes every band itself: a thread of its own would
    // add a hand-over to each band and code its lines from another processor's caches.
    const uint32_t count = static_cast<uint32_t>(codingThreadCount());
    const uint32_t threads = count > 1 ? count : 0;
    p.idleCoders.clear();
    p.idleCoders.reserve(threads);
    p.wakeCoder = std::make_unique<std::condition_variable[]>(threads);
    for (uint32_t i = 0; i < threads; i++) p.coders.emplace_back(codingThread, i);
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return false;
  }
  p.running = true;
  return true;
}

void stopBandCoding() {
  BandPool& p = pool;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.stopping = true;
  }
  for (size_t i = 0; i < p.coders.size(); i++) p.wakeCoder[i].notify_all();
  p.imageCoded.notify_all();
  for (std::thread& coder : p.coders) coder.join();
  p.coders.clear();
  if (p.sender.joinable()) p.sender.join();
  p.running = false;
}

BandSlot* acquireBandSlot() {
  BandPool& p = pool;
  std::unique_lock<std::mutex> lock(p.mutex);
  p.bandsSent.wait(lock, [&] { return p.published - p.sent < p.slotCount; });
  // Every band in flight holds at most one buffer, so one is free for every free slot.
  BandSlot& slot = p.slots[p.published % p.slotCount];
  if (!slot.pixels) {
    slot.pixels = p.freePixels.back();
    p.freePixels.pop_back();
  }
  return &slot;
}

void publishBandSlot(bool codedHere) {
  BandPool& p = pool;
  const uint64_t band = p.published;
  const uint32_t index = static_cast<uint32_t>(band % p.slotCount);
  bool wakeSender = false;
  std::condition_variable* wakeCoder = nullptr;
  {
    std::lock_guard<std::mutex> lock(p.mutex);
    p.published++;
    if (codedHere) {
      // Bands are claimed in order: one coded here is claimed at once when every band before it
      // is, else the thread that claims it passes it over.
      if (p.claimed == band) {
        p.claimed++;
      } else {
        p.codedByReader[index] = true;
        p.codedAhead++;
      }
      wakeSender = markCoded(band);
    }
    // A thread is woken only for more bands than the awake ones will take next: while the page
    // loop is the slower side, one thread codes every band and the others sleep.
    const uint64_t waiting = p.published - p.claimed - p.codedAhead;
    const size_t awake = p.coders.size() - p.idleCoders.size();
    if (!codedHere && waiting > awake) wakeCoder = takeIdleCoder();
  }
  if (wakeSender) p.imageCoded.notify_one();
  if (wakeCoder) wakeCoder->notify_one();
}

void waitUntilBandsSent() {
  BandPool& p = pool;
  std::unique_lock<std::mutex> lock(p.mutex);
  p.bandsSent.wait(lock, [&] { return p.sent == p.published; });
}

void keepImagesWith(ImageKeeper keep) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.keep = std::move(keep);
}

void sendCodedImages(const std::vector<std::vector<uint8_t>>& images) {
  for (const std::vector<uint8_t>& image : images) {
    sendBytes(image.data(), image.size());
    if (pool.keep) pool.keep(image.data(), image.size());
  }
}

BandCoder* pageLoopCoder() {
  if (!pool.readerCoder) pool.readerCoder = makeCoder();
  return pool.readerCoder.get();
}

bool bandsCodedByThreads() {
  return !pool.coders.empty();
}

bool sendWhitePageImages() {
  const BandLayout& l = pool.layout;
  const uint32_t bandCount = l.pageRows / 8;
  if (bandCount == 0) return false;
  BandCoder* coder = pageLoopCoder();
  std::vector<CodedBand> bands;
  std::vector<uint8_t> image;
  for (uint32_t first = 0; first < bandCount; first += kBandsPerImage) {
    const uint32_t count = std::min(kBandsPerImage, bandCount - first);
    bands.clear();
    for (uint32_t i = 0; i < count; i++) {
      const std::span<const uint8_t> coded = whiteBandCode(coder, i);
      bands.push_back({coded.data(), static_cast<uint32_t>(coded.size())});
    }
    image.clear();
    assembleImage(&image, 8 * first, l.width, bands);
    sendBytes(image.data(), image.size());
  }
  return true;
}
