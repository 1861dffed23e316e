// SPDX-License-Identifier: Apache-2.0
// Media size, custom sizes and page mode of the job: how the page size is
// told to the printer.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include <cstdint>
#include <span>

#include "settings/jobsettings.h"
#include "settings/jobsources.h"

// Media names as they appear in the options and the PPD.
namespace media {
inline constexpr const char* LETTER = "Letter";
inline constexpr const char* LEGAL = "Legal";
inline constexpr const char* STATEMENT = "Statement";
inline constexpr const char* EXECUTIVE = "Executive";
inline constexpr const char* FOLIO = "Folio";
inline constexpr const char* OFICIO = "Oficio";
inline constexpr const char* CARD3X5 = "Card3x5";
inline constexpr const char* CUSTOM = "Custom";
inline constexpr const char* P4X6 = "4x6";
inline constexpr const char* P5X7 = "5x7";
inline constexpr const char* P3X5 = "3x5";
inline constexpr const char* P3p5X5 = "3.5x5";
inline constexpr const char* P10x15CM = "10x15cm";
inline constexpr const char* P4X8 = "4x8";
inline constexpr const char* P10X20CM = "10x20cm";
inline constexpr const char* A4 = "A4";
inline constexpr const char* A5 = "A5";
inline constexpr const char* A6 = "A6";
inline constexpr const char* POSTCARDHAGAKI = "PostcardHagaki";
inline constexpr const char* HAGAKI = "Hagaki";
inline constexpr const char* DOUBLEPOSTCARD = "DoublePostcard";
inline constexpr const char* P8X10CM = "8x10in";
inline constexpr const char* P2L5X7INPHOTO = "2L-5x7in.Photo";
inline constexpr const char* P2LPHOTO = "2L.Photo";
inline constexpr const char* L312X5PHOTO = "L-312x5.Photo";
inline constexpr const char* LPHOTO = "L.Photo";
inline constexpr const char* P312X5PHOTO = "312x5.Photo";
inline constexpr const char* P5X7PHOTO = "5x7.Photo";
inline constexpr const char* P13X18CM = "13x18cm";
inline constexpr const char* ENV734 = "Envelope.279.540";
inline constexpr const char* ENV9 = "Env9";
inline constexpr const char* ENV10 = "Env10";
inline constexpr const char* ENVC5 = "EnvC5";
inline constexpr const char* ENVDL = "EnvDL";
inline constexpr const char* ENVISOB5 = "EnvISOB5";
inline constexpr const char* ENVN3 = "Envelope_jpn_C3";
inline constexpr const char* ENVN4 = "Envelope_jpn_C4";
inline constexpr const char* ENVY4 = "Envelope_jpn_Y4";
inline constexpr const char* B5ISO = "B5ISO";
inline constexpr const char* B5 = "B5";
inline constexpr const char* ENVC6 = "EnvC6";
inline constexpr const char* ENVBARON = "Envelope.314.414";
inline constexpr const char* ENVPERSONAL = "Envelop.261.448";
inline constexpr const char* ENVCHOU3 = "EnvChou3";
inline constexpr const char* ENVCHOU4 = "EnvChou4";
inline constexpr const char* ENVCHOU40 = "Envelope.255.638";
inline constexpr const char* ENVKAKU3 = "EnvKaku3";
inline constexpr const char* ENVKAKU4 = "Envelope.558.757";
inline constexpr const char* ENVKAKU5 = "Envelope.538.680";
inline constexpr const char* ENVKAKU6 = "Envelope.459.649";
inline constexpr const char* OTHENV = "OthEnv";
inline constexpr const char* B6ISO = "B6ISO";
inline constexpr const char* B6 = "B6";
inline constexpr const char* FULLBLEED = "FullBleed";
}  // namespace media

inline constexpr const char* PAGEMODE_NORMAL = "NORMAL";
inline constexpr const char* PAGEMODE_EDGETOEDGE = "EDGETOEDGE";

// How a row of a media chain compares the size name with its texts.
enum class MediaTest { Contains, Equals };

// What a matching row does to the record.
enum class MediaResultKind { Code, Name, Custom };

struct MediaRow {
  MediaTest test;
  const char* texts[3];  // the row matches when any listed text matches
  MediaResultKind kind;
  int32_t code;      // for Code
  const char* name;  // for Name
};

// The two ordered chains: names from the options, and the PPD's default.
extern const std::span<const MediaRow> TICKET_MEDIA_CHAIN;
extern const std::span<const MediaRow> PPD_MEDIA_CHAIN;

// The first row of `chain` that matches `sizeName`, or null.
const MediaRow* findMediaRow(std::span<const MediaRow> chain, const char* sizeName);

// Fills the paper-size fields and `pageMode` from the options, the PPD and the
// header; a custom size from the options may set a zero header resolution to 600.
void setPaperSize(JobSetting* record, cups_page_header2_t* pageHeader, const JobSources& sources);

// Runs the PPD chain on `sizeName` and fills the paper-size fields (Letter when
// no row matches).
void checkMediaSize(JobSetting* record, const cups_page_header2_t* pageHeader,
                    const JobSources& sources, const char* sizeName);

// One custom page dimension in inches: the raster length padded to 16 pixels
// plus both margins, rounded to two decimals and capped at `maxPoints`.
float decideCustomPageWidth(uint32_t pixels, uint32_t marginPoints, uint32_t maxPoints,
                            uint32_t dpi);

// The custom raster line width: the page width less both margins, in pixels,
// rounded up to a multiple of 16; 0 when nothing of the line is left.
uint32_t decideCustomPixelWidth(uint32_t marginPoints, uint32_t dpi, float inches);

// The PPD attribute `name` as a decimal integer, or `fallback` when the
// attribute or its value is missing.
int32_t getIntAttrFromPPD(ppd_file_t* ppd, const char* name, int32_t fallback);
