/*
 * The log parameter block's defaults and its one rule (log_config.h).
 */
#include "lqm/log/log_config.h"

// Supplies starting log parameters and trims the file counts; the initialiser is positional, so
// its values must follow LogConfig's field order.
extern "C" const LogConfig almLogConfigDefaults = {{'H', 'C', 'F', 'G'}, almLOG_CONFIG_VERSION, 0, 3, 2, 2,
                                                   1024, 17, 100, almLOG_TYPE_CIRCULAR};

// Only the secondary count gives way: 60 primary with 10 secondary becomes 60 with 3, and 63 or
// more primary leaves 0, avoiding unsigned wrap-around.
extern "C" void almLimitLogFiles(LogConfig *config) noexcept {
  if (static_cast<uint32_t>(config->PrimaryFiles) + config->SecondaryFiles > almMAX_LOG_FILES)
    config->SecondaryFiles = static_cast<uint16_t>(
        config->PrimaryFiles >= almMAX_LOG_FILES ? 0 : almMAX_LOG_FILES - config->PrimaryFiles);
}
