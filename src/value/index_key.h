// The values of a row at an index's columns, in index column order: the key of an in-memory
// index entry.
//
// A list of values with the parts of `std::vector<Value>`'s interface its users call, laid
// out for the case that fills the indexes: a key of one value is held inline, with no block of
// its own (a vector would cost one allocation per entry, as large as the value itself). A key
// of more values keeps them in one block. The values are contiguous either way, so a key is
// read as a `std::span<const Value>` (`cmp_values`, `ValueLess`, `ValueHash`).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "value/types.h"

namespace quorlix {

class IndexKey {
public:
    using value_type = Value;
    using size_type = std::size_t;
    using iterator = Value*;
    using const_iterator = const Value*;

    IndexKey() noexcept : one_() {}
    // `n` Nulls.
    explicit IndexKey(std::size_t n) : IndexKey() { resize(n); }
    IndexKey(std::initializer_list<Value> values) : IndexKey(values.begin(), values.end()) {}
    template <std::input_iterator It>
    IndexKey(It first, It last) : IndexKey() {
        if constexpr (std::forward_iterator<It>) reserve(static_cast<std::size_t>(std::distance(first, last)));
        for (; first != last; ++first) push_back(*first);
    }
    explicit IndexKey(std::span<const Value> values) : IndexKey(values.begin(), values.end()) {}
    IndexKey(const IndexKey& other) : IndexKey(other.begin(), other.end()) {}
    IndexKey(IndexKey&& other) noexcept : size_(other.size_), cap_(other.cap_) {
        if (other.held_inline()) {
            new (&one_) Value(std::move(other.one_));
        } else {
            many_ = other.many_;
            other.cap_ = 1;
            new (&other.one_) Value();
        }
        other.size_ = 0;
    }
    IndexKey& operator=(const IndexKey& other) {
        if (this != &other) {
            IndexKey copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    IndexKey& operator=(IndexKey&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~IndexKey() {
        if (held_inline()) one_.~Value();
        else delete[] many_;
    }

    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    Value* data() noexcept { return held_inline() ? &one_ : many_; }
    const Value* data() const noexcept { return held_inline() ? &one_ : many_; }
    Value* begin() noexcept { return data(); }
    Value* end() noexcept { return data() + size_; }
    const Value* begin() const noexcept { return data(); }
    const Value* end() const noexcept { return data() + size_; }
    Value& operator[](std::size_t i) noexcept { return data()[i]; }
    const Value& operator[](std::size_t i) const noexcept { return data()[i]; }
    Value& front() noexcept { return data()[0]; }
    const Value& front() const noexcept { return data()[0]; }
    Value& back() noexcept { return data()[size_ - 1]; }
    const Value& back() const noexcept { return data()[size_ - 1]; }

    // Room for `n` values: one stays inline, more take a block of exactly `n`.
    void reserve(std::size_t n) {
        if (n > cap_) grow_to(n);
    }
    void push_back(const Value& v) {
        if (size_ < cap_) {
            next_place() = v;
            return;
        }
        Value copy(v);  // `v` may be one of this key's values, which growing moves
        next_place() = std::move(copy);
    }
    void push_back(Value&& v) { next_place() = std::move(v); }
    template <class... Args>
    Value& emplace_back(Args&&... args) {
        return next_place() = Value(std::forward<Args>(args)...);
    }
    // Values past `n` go; new places hold Null.
    void resize(std::size_t n) {
        reserve(n);
        for (std::size_t i = n; i < size_; ++i) data()[i] = Value();
        for (std::size_t i = size_; i < n; ++i) data()[i] = Value();
        size_ = static_cast<std::uint32_t>(n);
    }
    void clear() noexcept {
        for (Value& v : *this) v = Value();
        size_ = 0;
    }

    std::vector<Value> to_vector() const { return std::vector<Value>(begin(), end()); }

    // Equality under `Value::cmp`, value by value, as `std::vector<Value>`'s.
    friend bool operator==(const IndexKey& a, const IndexKey& b) noexcept {
        return cmp_values(a, b) == std::weak_ordering::equivalent;
    }

private:
    // Every place of the inline value or of the block holds a live value (past `size_`, Null
    // or a value moved from), so that growing and shrinking assign and never construct or
    // destroy in place.
    bool held_inline() const noexcept { return cap_ <= 1; }

    // The place after the last value, now counted in the key.
    Value& next_place() {
        if (size_ == cap_) grow_to(std::size_t{cap_} * 2);
        return data()[size_++];
    }

    void grow_to(std::size_t n) {
        Value* block = new Value[n];
        const std::uint32_t held = size_;
        for (std::size_t i = 0; i < held; ++i) block[i] = std::move(data()[i]);
        release();
        one_.~Value();
        many_ = block;
        cap_ = static_cast<std::uint32_t>(n);
        size_ = held;
    }

    // Leaves an empty inline key.
    void release() noexcept {
        if (held_inline()) {
            one_.~Value();
        } else {
            delete[] many_;
        }
        new (&one_) Value();
        cap_ = 1;
        size_ = 0;
    }

    void take(IndexKey& other) noexcept {
        if (other.held_inline()) {
            one_ = std::move(other.one_);
        } else {
            one_.~Value();
            many_ = other.many_;
            cap_ = other.cap_;
            other.cap_ = 1;
            new (&other.one_) Value();
        }
        size_ = other.size_;
        other.size_ = 0;
    }

    union {
        Value one_;
        Value* many_;
    };
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 1;
};

// Debug text of the key's values, as of the vector of them: [Int(5), Text("a")]. A template,
// so that a braced list still means the vector.
template <std::same_as<IndexKey> Key>
std::string debug_list(const Key& key) {
    return debug_list(key.to_vector());
}

}  // namespace quorlix
