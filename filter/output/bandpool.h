// SPDX-License-Identifier: Apache-2.0
// Coding the bands of a page on several threads: the page loop fills band slots in page order,
// coding threads code them in any order, and one sending thread sends them to the output in
// page order, 32 bands (or the page's last ones) to an image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "filter/output/bandcoder.h"

// Threads that code bands: QUILLPRESS_THREADS when it is a number from 1 to 64, otherwise the
// processors this process may run on, at most 8. A single one is the page loop's own thread.
int codingThreadCount();

// Allocates the band slots for `layout` once for the job; the threads are not started yet.
void setUpBandCoding(const BandLayout& layout);
// Releases the band slots; the threads must have been stopped.
void releaseBandCoding();
// Starts the coding threads and the sending thread unless they run; false when a thread cannot
// be started (with the system's error number in errno).
bool startBandCoding();
// Lets the threads finish what was handed to them, stops them and waits for them.
void stopBandCoding();

// The next slot in page order for the page loop to fill; waits until one is free.
BandSlot* acquireBandSlot();
// Hands the slot acquired last, now filled, to the coding threads; `codedHere` when the page loop
// has put its coded data in it already.
void publishBandSlot(bool codedHere);
// The coder of the page loop's thread, for the bands it codes itself.
BandCoder* pageLoopCoder();
// True when threads of their own code the bands the page loop does not code; false where the
// page loop codes every band itself.
bool bandsCodedByThreads();
// Waits until every band handed over has been sent to the output.
void waitUntilBandsSent();

// Until the next call, every image sent is also handed to `keep` (on the sending thread) with
// its PCL XL bytes; an empty function keeps nothing. Called only while no band is on its way.
using ImageKeeper = std::function<void(const uint8_t* image, size_t size)>;
void keepImagesWith(ImageKeeper keep);

// Sends images coded elsewhere, as the sending thread sends its own (kept as they are); called
// only while no band is on its way.
void sendCodedImages(const std::vector<std::vector<uint8_t>>& images);

// Sends the images of a white page of the job's layout, as the threads would send a page of
// white bands; false when the page has no band.
bool sendWhitePageImages();
