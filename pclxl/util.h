// SPDX-License-Identifier: Apache-2.0
// Byte order hook for PCL XL real32 values.
#pragma once

// Returns `value` with its bytes in little-endian stream order; unchanged on a little-endian host.
float swapFloat(float value);
