// Arbitrary bytes as the JSON parameter array of a prepared statement: the parser either gives
// scalars or a short failure text in the engine's own words, never a crash, and an accepted
// array binds and runs.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/database.h"
#include "executor/execute_prepared.h"
#include "ffi/params.h"
#include "parser/prepared.h"

using namespace quorlix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // NUL-terminated copy
    auto params = parse_json_params(text.c_str());
    if (!params) {
        const std::string& why = params.error();
        // Neither the element nor what the reader read is quoted at length, whatever the input,
        // and no library tag shows (unless the input's own text, quoted, holds those words).
        const bool tagged = why.find("json.exception") != std::string::npos &&
                            text.find("json.exception") == std::string::npos;
        if (why.empty() || why.size() > 256 || utf8_error(why) || tagged) std::abort();
        return 0;
    }
    // Whatever was accepted binds in order; the statement's own checks decide the rest.
    static auto prepared = prepare("SELECT * FROM t WHERE a = ? OR b = ? OR a IN (SELECT a FROM t WHERE b = ?)");
    if (!prepared) std::abort();
    Database db = Database::new_();
    static auto create = prepare("CREATE TABLE t (a INT, b TEXT)");
    (void)execute_prepared(*create, db, {});
    auto r = execute_prepared(*prepared, db, *params);
    if (!r && params->size() == 3 && r.error().kind == Error::Kind::Parse) std::abort();
    return 0;
}
