// SPDX-License-Identifier: Apache-2.0
// Small PDF documents written by the tests themselves, with pages drawn by their own content.
#pragma once

#include <string>
#include <vector>

// A PDF of one page of `width` x `height` points for each of `contents`, drawn by it.
std::string pdfOfPages(double width, double height, const std::vector<std::string>& contents);
