#include "catalogue/catalogue_table.h"

#include "common/console.h"

namespace velquoran {

CommandCatalogue build_command_catalogue() {
  if (CATALOGUE_TABLE_WARNING) write_stderr(std::string(*CATALOGUE_TABLE_WARNING) + "\n");
  CommandCatalogue catalogue;
  catalogue.entries.assign(CATALOGUE_TABLE_ENTRIES.begin(), CATALOGUE_TABLE_ENTRIES.end());
  return catalogue;
}

}  // namespace velquoran
