// SPDX-License-Identifier: Apache-2.0
// PNG and JPEG documents, read by the application itself so that their size is known before any
// pixel is decoded: an image larger than the printer's largest page at its highest resolution is
// refused at once, and a damaged one ends its job instead of keeping the printer busy. An image
// whose job asks for no orientation is turned to the sheet's, as a spooler's queue turns a
// landscape photo to fill a portrait sheet.
#pragma once

#include <pappl/pappl.h>

// PAPPL MIME filter for image/png.
bool printPng(pappl_job_t* job, pappl_device_t* device, void* unused);
// PAPPL MIME filter for image/jpeg.
bool printJpeg(pappl_job_t* job, pappl_device_t* device, void* unused);
