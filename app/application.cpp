#include "app/application.h"

#include <pappl/pappl.h>

namespace {

pappl_pr_driver_t kDrivers[] = {
    {"kavro-contone-color", "KAVRO Contone Color", "MFG:KAVRO;MDL:Contone Color;CMD:PJL,PCLXL;",
     nullptr},
    {"kavro-contone-mono", "KAVRO Contone Mono", "MFG:KAVRO;MDL:Contone Mono;CMD:PJL,PCLXL;",
     nullptr},
};

bool setUpDriver(pappl_system_t*, const char*, const char*, const char*, pappl_pr_driver_data_t*,
                 ipp_t**, void*) {
  return false;
}

}  // namespace

int runPrinterApplication(int argc, char** argv) {
  return papplMainloop(argc, argv, QP_APP_VERSION, nullptr,
                       static_cast<int>(sizeof kDrivers / sizeof kDrivers[0]), kDrivers, nullptr,
                       setUpDriver, nullptr, nullptr, nullptr, nullptr, nullptr);
}
