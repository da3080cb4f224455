// Owners of the C interface's handles, for tests that reach the engine through the public
// header and the shared library alone: each closes or frees what it holds when it goes, so a
// failed assertion leaves no handle (and no lock) behind for the next case.
#pragma once

#include <memory>
#include <string>

#include "quorlix.h"

namespace quorlix::testing {

struct CapiCloser {
    void operator()(DbHandle* db) const { quorlix_close(db); }
    void operator()(SharedHandle* db) const { quorlix_close_shared(db); }
    void operator()(ShadowHandle* s) const { quorlix_shadow_close(s); }
    void operator()(ResultSet* r) const { quorlix_result_free(r); }
};
using OwnedDb = std::unique_ptr<DbHandle, CapiCloser>;
using OwnedShared = std::unique_ptr<SharedHandle, CapiCloser>;
using OwnedShadow = std::unique_ptr<ShadowHandle, CapiCloser>;
using OwnedResult = std::unique_ptr<ResultSet, CapiCloser>;

// The handle's last error text, "<none>" when it holds none.
inline std::string errmsg(DbHandle* db) {
    const char* e = quorlix_errmsg(db);
    return e == nullptr ? "<none>" : e;
}
inline std::string errmsg(ShadowHandle* s) {
    const char* e = quorlix_shadow_errmsg(s);
    return e == nullptr ? "<none>" : e;
}

}  // namespace quorlix::testing
