// Runs a function on a thread of its own with a stack of a given size, so that a test can show
// that work driven by input stays within a small stack: an overflow kills the test binary.
//
//   on_small_stack(256u << 10, [&] { result = parse_json_params(text.c_str()); });
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>

namespace quorlix::testing {

template <class Fn>
void on_small_stack(std::size_t bytes, Fn fn) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
    pthread_t th;
    auto trampoline = [](void* arg) -> void* {
        (*static_cast<Fn*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&th, &attr, trampoline, &fn), 0);
    pthread_join(th, nullptr);
    pthread_attr_destroy(&attr);
}

}  // namespace quorlix::testing
