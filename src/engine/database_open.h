// Opening any database path, migrating an older format into a page file, and the
// whole-database operations: `Database::open`, `Database::write_all_tables`,
// `Database::load_all_tables` and `Database::save` (engine/database.h).
#pragma once

#include "engine/database.h"
