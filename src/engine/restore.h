// Putting back the tables of a transaction, for ROLLBACK and after a failed COMMIT:
// `Database::restore_transaction` (engine/database.h).
#pragma once

#include "engine/database.h"
