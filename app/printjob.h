// SPDX-License-Identifier: Apache-2.0
// The application's two ways into the filter: PDF documents go to it as they are (it runs
// pdftoraster itself); PWG and Apple raster, JPEG and PNG come through PAPPL's raster callbacks
// and reach it as a CUPS raster stream on its standard input, with page headers made from the
// PPD and the job's options the way pdftoraster makes them.
#pragma once

#include <pappl/pappl.h>

#include <string>

// Installs the raster callbacks in a printer's driver data.
void setRasterCallbacks(pappl_pr_driver_data_t* data);

// PAPPL MIME filter for application/pdf.
bool printPdf(pappl_job_t* job, pappl_device_t* device, void* unused);

// False when the job asks for uncollated copies (multiple-document-handling), which the filter
// makes itself; true otherwise, collated being the printer's default.
bool wantsCollatedCopies(pappl_job_t* job);
