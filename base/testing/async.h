#pragma once

#include "base/async/clock.h"

#include <gtest/gtest.h>

#include <functional>

namespace tarnvel::testing {

/// Runs a test's coroutine on a strand of a runtime with several threads, on the real clock. Every task it starts
/// must have ended when it returns.
void run(std::function<Task<>()> body);

/// The same on one thread and a simulated clock, which jumps to the next alarm whenever nothing can run and the
/// blocking pool is idle. A datagram sent over loopback arrives before the clock moves.
void run_simulated(std::function<Task<>()> body);

/// For a thread that plays a peer in another process: its waits keep the system's time while a test's clock is
/// simulated, and its alarms ring on its own executors.
void keep_real_time_on_this_thread();

} // namespace tarnvel::testing

/// `ASSERT_TRUE` for a coroutine.
#define CO_ASSERT(...)                                                                                                 \
    do {                                                                                                               \
        if (!(__VA_ARGS__)) {                                                                                          \
            ADD_FAILURE() << "Not true: " #__VA_ARGS__;                                                                \
            co_return;                                                                                                 \
        }                                                                                                              \
    } while (false)

/// A test whose body is a coroutine, under `run` or `run_simulated`.
#define ASYNC_TEST(suite, name) TARNVEL_COROUTINE_TEST(::testing::Test, run, suite, name)
#define SIMULATED_TEST(suite, name) TARNVEL_COROUTINE_TEST(::testing::Test, run_simulated, suite, name)
#define ASYNC_TEST_F(fixture, name) TARNVEL_COROUTINE_TEST(fixture, run, fixture, name)
#define SIMULATED_TEST_F(fixture, name) TARNVEL_COROUTINE_TEST(fixture, run_simulated, fixture, name)

#define TARNVEL_COROUTINE_TEST(fixture, runner, suite, name)                                                           \
    struct suite##_##name##_Body : fixture {                                                                           \
        ::tarnvel::Task<> body();                                                                                      \
    };                                                                                                                 \
    GTEST_TEST_(suite, name, suite##_##name##_Body, ::testing::internal::GetTypeId<fixture>()) {                       \
        ::tarnvel::testing::runner([this] { return body(); });                                                         \
    }                                                                                                                  \
    ::tarnvel::Task<> suite##_##name##_Body::body()
