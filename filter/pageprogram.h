// The PCL XL program of one page: the page set-up, the images of up to 32 coded bands, the page
// end.
#pragma once

#include <cstdint>

struct WicketState;
struct HuffmanCoder;

// Bands an image holds at most (256 rows).
inline constexpr uint32_t kBandsPerImage = 32;

// Writes the page set-up from the job settings and opens the page.
void start_page();
// Closes the page.
void end_page();

// Codes one 8-row band and holds it; every 32 bands, and at the page's last band, sends the held
// bands as one image. `y`, `cb`, `cr` are the converted planes of a colour band, `grey` the pixels
// of a grey band; the caller keeps ownership of every buffer passed in.
void compress_and_send(WicketState* state, HuffmanCoder* coder, uint32_t startRow, uint32_t width,
                       uint32_t pixelCount, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                       const uint8_t* grey, const uint8_t* typePlane, bool last);
