// SPDX-License-Identifier: Apache-2.0
// Names of PCL XL elements and of the values of enumerated attributes: the standard's names, and
// for the printer's own attributes and values names that say what the filter sends in them.
#pragma once

#include <cstdint>
#include <string>

// Operator and attribute names; unknown ones by number ("Op_0x45", "Attr_0xF8").
std::string operatorName(uint8_t code);
std::string attributeName(uint16_t id);

// The name of `value` of the enumerated attribute `id` ("eA4Paper" for MediaSize 2), or null when
// the attribute is no enumeration or the value has no name.
const char* enumerationName(uint16_t id, double value);
