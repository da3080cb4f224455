// Migration of an older JSON database document into a page file: a document of
// LEGACY_BENCH_MB megabytes (100 by default) holding one table of INT, TEXT, FLOAT and BOOL
// columns is opened with Database::open, which reads, converts, writes every row into a new
// page file and puts it in place. Reports the time, the document's bytes per second and the
// process's peak resident memory.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/database_open.h"

namespace {

using namespace quorlix;
namespace fs = std::filesystem;

const std::size_t MB = [] {
    const char* env = std::getenv("LEGACY_BENCH_MB");
    return env ? static_cast<std::size_t>(std::atoi(env)) : std::size_t{100};
}();

std::string make_document(std::size_t bytes) {
    std::string doc;
    doc.reserve(bytes + 256);
    doc += R"({"tables":{"t":{"name":"t","columns":[{"name":"id","data_type":"Int"},{"name":"name","data_type":"Text"},)"
           R"({"name":"score","data_type":"Float"},{"name":"flag","data_type":"Bool"}],"rows":[)";
    for (std::size_t i = 0; doc.size() < bytes; ++i) {
        if (i) doc += ',';
        fmt::format_to(std::back_inserter(doc), R"([{{"Int":{}}},{{"Text":"name number {}"}},{{"Float":{}.25}},{{"Bool":{}}}])",
                       i, i * 7919, i % 1000, i % 2 ? "true" : "false");
    }
    doc += "]}}}";
    return doc;
}

void BM_MigrateJson(benchmark::State& state) {
    const fs::path dir = fs::temp_directory_path() / fmt::format("quorlix-legacy-bench-{}", ::getpid());
    const std::string doc = make_document(MB << 20);
    const std::string x = (dir / "x").string();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            std::ofstream out(x, std::ios::binary);
            out.write(doc.data(), static_cast<std::streamsize>(doc.size()));
        }
        state.ResumeTiming();
        auto db = Database::open(x);
        if (!db) state.SkipWithError(db.error().message.c_str());
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["doc_MB"] = static_cast<double>(doc.size()) / (1 << 20);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    fs::remove_all(dir);
}
BENCHMARK(BM_MigrateJson)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
