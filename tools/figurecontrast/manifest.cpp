/*
 * Delegates manifest reading to the shared id-and-path reader, instantiated for Item.
 */
#include "manifest.h"

#include "json/id_path_file.h"

namespace figurecontrast {

lb::Result<std::vector<Item>> readManifest(const std::string& path) { return lb::json::readIdPathFile<Item>(path); }

}  // namespace figurecontrast
