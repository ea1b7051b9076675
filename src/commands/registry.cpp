/*
 * Fills one dispatcher with the commands of every group by calling each group's register function
 * in turn. The debug group exists only in builds that define KW_DEBUG_COMMANDS.
 */
#include "commands/registry.h"

#include "commands/docparse.h"
#include "commands/metadata.h"
#include "commands/metadata_etl.h"
#include "commands/office.h"
#include "commands/profile.h"
#include "commands/queries.h"
#include "commands/resources.h"
#include "commands/page_store.h"
#include "commands/secrets.h"
#include "commands/summary/summarize.h"
#include "commands/system.h"
#include "commands/updater/updater.h"
#ifdef KW_DEBUG_COMMANDS
#include "commands/debug.h"
#endif

namespace kw::commands {

void register_all_commands(shell::Dispatcher& d) {
  register_system_commands(d);
#ifdef KW_DEBUG_COMMANDS
  // The call and its include stand under the same condition; changing one alone breaks one of the
  // two builds.
  register_debug_commands(d);
#endif
  register_profile_commands(d);
  register_resource_commands(d);
  register_query_commands(d);
  register_docparse_commands(d);
  register_office_commands(d);
  register_secret_commands(d);
  register_page_store_commands(d);
  summary::register_summarize_commands(d);
  metadata::register_metadata_commands(d);
  etl::register_etl_commands(d);
  register_updater_commands(d);
}

}  // namespace kw::commands
