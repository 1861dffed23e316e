// SPDX-License-Identifier: Apache-2.0
// Job settings: one record per job, resolved from the job's options text, the
// printer's PPD and the first raster page header.
#pragma once

#include <cups/ppd.h>
#include <cups/raster.h>

#include <cstdint>
#include <ctime>

// Marker of a setting that neither the options nor the PPD know; the PJL
// header leaves its command out. The texts below are arrays, not pointers to
// literals, so that every translation unit sees the same address.
inline constexpr char INVALIDOPTION[] = "INVALIDOPTION";

// The four colour output values. The page program tells them apart by
// identity, so `colorOutput` only ever points at one of these: a value neither
// the options nor the PPD give is the raster's own (Color or Mono).
inline constexpr char VALUE_MONO[] = "Mono";
inline constexpr char VALUE_COLOR[] = "Color";
inline constexpr char VALUE_GRAYSCALE[] = "GrayScale";
inline constexpr char VALUE_BLACK[] = "Black";

struct JobSources;  // the job's parsed options and open PPD, shared by the setters

struct JobSetting {
  const char* binding;          // "LONGEDGE" or "SHORTEDGE"
  const char* duplex;           // "ON" or "OFF"
  const char* printQuality;     // view of the page header's OutputType
  const char* collation;        // "ON" or "OFF"
  const char* duplexDryTime;    // option text unchanged, or INVALIDOPTION
  const char* colorModel;       // "CMYK" or "BLACK"
  const char* tonersave;        // "ON", "OFF" or INVALIDOPTION
  const char* mediaType;        // view of the page header's MediaType
  const char* pageMode;         // "NORMAL" or "EDGETOEDGE"
  const char* sharpen;          // "ON", "OFF" or INVALIDOPTION
  const char* colorPreference;  // "IMAGE", "OBJECT" or "GRAPHIC"
  const char*
      inkToUse;  // "COMPOSITEBLACK", "COMPOSITEONLY", "BLACKONLY", "AUTOMATIC", INVALIDOPTION
  const char* colorOutput;          // one of the VALUE_* constants
  const char* improvementSettings;  // "OFF", "PAPERCURL", "TONERFIX", "CREASE" or INVALIDOPTION
  float fDateTime;                  // day number since 1899-12-30 with a day fraction
  const char* ghosting;             // "ON", "OFF" or INVALIDOPTION
  const char* printDensity;         // "ON", "OFF" or INVALIDOPTION
  uint32_t resolution;              // horizontal resolution, dpi
  uint32_t mediaSource;             // the page header's MediaPosition
  uint8_t isColor;                  // 1 colour raster, 0 grey
  uint32_t mirror;                  // 2: the filter mirrors every page
  int32_t copies;                   // copies per page asked of the printer; always 1
  int32_t threshold;
  int32_t paperSizeType;  // 1 enumerated (paperSizeCode), 2 named (paperSizeName), 3 custom
  int32_t paperSizeCode;
  char paperSizeName[64];
  float paddedPageW;   // custom page width, inches
  float paddedPageH;   // custom page height, inches
  int32_t paddedPixW;  // custom raster line width, pixels, a multiple of 16
  int32_t customMarg;  // custom size left margin, points
  uint8_t reverseOrder;
  int32_t orientation;  // 0 portrait, 1 landscape, 2 reverse portrait, 3 reverse landscape

  JobSources* sources;  // owned; released by releaseJobSetting
};

// Set to 1 when the options carry "Collate" with a value other than "false".
extern uint8_t collatedFlag_Prototype;

// Fills `record` from the first page header, the options text and the printer's PPD (null:
// none). Texts the record points to stay valid until releaseJobSetting, and the PPD must stay
// open until then.
void initializeJobSetting(JobSetting* record, cups_page_header2_t* pageHeader, const char* options,
                          ppd_file_t* ppd);

// Releases the options the record's texts point into.
void releaseJobSetting(JobSetting* record);

// Threshold used when neither the options nor the PPD give one: the middle of
// the 8-bit range the page set-up sends.
inline constexpr int32_t DEFAULT_THRESHOLD = 128;

// The setters, in the order initializeJobSetting calls them. Each fills its
// fields from the first page header and/or the job's shared sources.
void setPrintQuality(JobSetting* record, cups_page_header2_t* pageHeader);
void setResolution(JobSetting* record, const cups_page_header2_t* pageHeader);
void setCollation(JobSetting* record, const JobSources& sources);
void setDuplex(JobSetting* record, const cups_page_header2_t* pageHeader);
// setPaperSize: see settings/mediasize.h
void setOutputOrder(JobSetting* record, const JobSources& sources);
void setOrientation(JobSetting* record, const JobSources& sources);
void setMediaType(JobSetting* record, cups_page_header2_t* pageHeader);
void setCopies(JobSetting* record);
void setDuplexDryTime(JobSetting* record, const JobSources& sources);
void setMediaSource(JobSetting* record, const cups_page_header2_t* pageHeader);
void setColorModel(JobSetting* record, const cups_page_header2_t* pageHeader);
void setColorPreference(JobSetting* record, const JobSources& sources);
void setTonerSave(JobSetting* record, const JobSources& sources);
void setThreshold(JobSetting* record, const JobSources& sources);
void setReduceGhosting(JobSetting* record, const JobSources& sources);
void setPrintDensity(JobSetting* record, const JobSources& sources);
void setImprovementSettings(JobSetting* record, const JobSources& sources);
void setInkToUse(JobSetting* record, const JobSources& sources);
void setMirror(JobSetting* record, const cups_page_header2_t* pageHeader,
               const JobSources& sources);
void setSharpen(JobSetting* record, const JobSources& sources);
void setColorOutput(JobSetting* record, const JobSources& sources);
// The job's time stamp from `now`: days since 1899-12-30 with a day fraction.
void setFDateTime(JobSetting* record, time_t now);
