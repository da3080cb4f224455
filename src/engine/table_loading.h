// Loading stored tables into memory when a statement first needs them. The operations are
// `Database::ensure_table_loaded` and `Database::reload_catalog_state` (engine/database.h).
#pragma once

#include "engine/database.h"
