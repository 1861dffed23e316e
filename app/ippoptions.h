// SPDX-License-Identifier: Apache-2.0
// How the IPP job attributes of the application become the PPD options the filter reads: one
// table of IPP values and PPD choices, shared by the capabilities the printer announces and
// the options text of every job.
#pragma once

#include <pappl/pappl.h>

#include <string>
#include <vector>

#include "app/models.h"

// One IPP value and the PPD choice it selects.
struct ChoiceMapping {
  const char* ippValue;
  const char* ppdChoice;
};

// An IPP attribute backed by one PPD option. Vendor attributes (the printer's own settings)
// are printer defaults on PAPPL's web page and job attributes over IPP.
struct OptionMapping {
  const char* ippAttribute;  // job attribute name (the printer has NAME-default/-supported)
  const char* ppdKeyword;
  bool vendor;                         // announced as a vendor attribute
  bool numeric;                        // IPP integers whose text is the PPD choice
  std::vector<ChoiceMapping> choices;  // empty for numeric options
  // The value the job's standard attributes give it, null where they give none and the vendor
  // attribute (the job's, else the printer's default) holds; null for a vendor attribute alone.
  const char* (*standardValue)(const pappl_pr_options_t& options) = nullptr;
};

// Every mapped attribute, in the order the options text lists them.
const std::vector<OptionMapping>& optionMappings();

// The PPD choice for an IPP value of `mapping`, or null when the value is not mapped.
const char* ppdChoiceFor(const OptionMapping& mapping, const std::string& ippValue);
// The IPP value for a PPD choice, or null.
const char* ippValueFor(const OptionMapping& mapping, const std::string& ppdChoice);

// IPP print-quality to the PPD's cupsPrintQuality choice.
const char* printQualityChoice(ipp_quality_t quality);

// The options text for the filter (PageSize=A4 ColorModel=RGB ...) from PAPPL's resolved job
// options, the printer's vendor attribute defaults (its driver attributes) for what the job
// leaves out, and whether copies are collated.
std::string filterOptions(const ModelCapabilities& caps, const pappl_pr_options_t& options,
                          const ipp_t* printerDefaults, bool collateCopies);

// The PageSize choice for a media-col: the PPD's size (its FullBleed variant when all margins
// are 0 and the PPD has one), else Custom.WIDTHxHEIGHT in points.
std::string pageSizeChoice(const ModelCapabilities& caps, const pappl_media_col_t& media);
