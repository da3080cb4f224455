// Key and row-record codec throughput, encoding into a reused buffer. The "allocs" counter
// is the number of heap allocations per iteration.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "value/keycodec.h"

// Counting replacement of the global allocator. GCC cannot see that the matching operator
// delete below is the one that frees it and warns about a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Counts calls to operator new in the whole process, the benchmark library's own included, so only
// differences between two readings mean anything.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// The default array form of new calls this one, so arrays are counted too; over-aligned
// allocations go through a different operator and are not.
void* operator new(std::size_t n) {
    // Relaxed order is enough, since the counter is only a number and no other data is published
    // through it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for lack of memory, so a request for zero
    // bytes asks for one.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Must stay paired with the malloc above: replacing only one of the two would hand memory to the
// wrong allocator.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace quorlix;

// Eight values of eight kinds, one of them null. The count is part of the benchmark names, so
// adding a value means renaming them.
Row typical_row() {
    return {Value::integer(123456789),
            Value::text("customer-name-000042"),
            Value::real(1234.5678),
            Value::boolean(true),
            Value::null(),
            Value::uuid("6f1c0f4e-1b7a-4b9e-9f1a-0a2b3c4d5e6f"),
            Value::date("2024-03-09"),
            Value::datetime("2024-03-09 14:05:07:042")};
}

// Takes the reading made before the loop and reports the difference per iteration: 2,000
// allocations over 1,000 iterations show as 2. Call it straight after the loop, because anything
// allocated in between would be counted as well.
void count_allocations(benchmark::State& state, std::size_t before) {
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
}

void BM_KeyEncodeInt(benchmark::State& state) {
    Bytes buf;
    // Reserved before the first reading of the counter, so that this allocation is not charged to
    // the loop.
    buf.reserve(64);
    std::int64_t i = 0;
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        // Without the clear, keys would pile up in the buffer and its growth would be measured as
        // encoding.
        buf.clear();
        encode_key_component(Value::integer(i++), buf);
        benchmark::DoNotOptimize(buf.data());
    }
    count_allocations(state, before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyEncodeInt)->Name("codec/key_encode_int");

void BM_KeyDecodeInt(benchmark::State& state) {
    Bytes key;
    // The key is built once outside the loop, so only decoding is timed.
    encode_key_component(Value::integer(987654321), key);
    for (auto _ : state) {
        auto v = decode_single_key(key);
        benchmark::DoNotOptimize(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyDecodeInt)->Name("codec/key_decode_int");

// An index key: one text column and the row id.
void BM_IndexKeyEncode(benchmark::State& state) {
    // Built once, so making the text value costs the loop nothing and the counter shows the
    // encoding alone.
    const Value name = Value::text("customer-name-000042");
    Bytes buf;
    buf.reserve(64);
    std::int64_t rowid = 0;
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        buf.clear();
        encode_key_component(name, buf);
        // The row id follows the text, the same order in which BM_IndexKeyDecode builds its key.
        encode_key_component(Value::integer(rowid++), buf);
        benchmark::DoNotOptimize(buf.data());
    }
    count_allocations(state, before);
    state.SetItemsProcessed(state.iterations());
    // The buffer still holds the last key here, and its size is taken for every iteration.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_IndexKeyEncode)->Name("codec/index_key_encode_text_rowid");

void BM_IndexKeyDecode(benchmark::State& state) {
    Bytes key;
    encode_key_component(Value::text("customer-name-000042"), key);
    encode_key_component(Value::integer(42), key);
    for (auto _ : state) {
        auto k = decode_index_key(key, 1);
        benchmark::DoNotOptimize(k);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * key.size()));
}
BENCHMARK(BM_IndexKeyDecode)->Name("codec/index_key_decode_text_rowid");

void BM_KeyEncodeRow8(benchmark::State& state) {
    const Row row = typical_row();
    Bytes buf;
    buf.reserve(256);
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        buf.clear();
        // All eight components go one after another into the same buffer, with a single clear per
        // row.
        for (const Value& v : row) encode_key_component(v, buf);
        benchmark::DoNotOptimize(buf.data());
    }
    count_allocations(state, before);
    // Items are values here, eight per iteration, while the row benchmarks below count one item
    // per row; their item rates can't be compared directly.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(row.size()));
}
BENCHMARK(BM_KeyEncodeRow8)->Name("codec/key_encode_8_values");

void BM_RowEncode8(benchmark::State& state) {
    const Row row = typical_row();
    Bytes buf;
    buf.reserve(256);
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        buf.clear();
        auto r = encode_row(row, buf);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(buf.data());
    }
    count_allocations(state, before);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_RowEncode8)->Name("codec/row_encode_8_values");

void BM_RowDecode8(benchmark::State& state) {
    Bytes rec;
    (void)encode_row(typical_row(), rec);
    // Read after the record has been encoded, so the counter covers only what decoding allocates.
    const std::size_t before = g_allocations.load();
    for (auto _ : state) {
        auto row = decode_row(rec);
        benchmark::DoNotOptimize(row);
    }
    count_allocations(state, before);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rec.size()));
}
BENCHMARK(BM_RowDecode8)->Name("codec/row_decode_8_values");

}  // namespace

BENCHMARK_MAIN();
