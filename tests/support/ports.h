// TCP ports for programs under test, safe to use from many test processes at once.
#pragma once

#include <utility>

namespace harness
{

// A port free on both 127.0.0.1 and ::1, reserved for this process until it ends. It lies
// below the kernel's ephemeral range, so outgoing connections never take it, and no other
// test process running at the same time gets it. Never the same port twice per process.
// Throws std::runtime_error when every candidate is taken.
int free_port();

// The ports free_port() chooses from, inclusive.
std::pair<int, int> port_range();

// Takes the cross-process reservation of `port` for the rest of this process's life; false
// when another process holds it (or this one already does).
bool try_reserve_port(int port);

// True when `port` can be bound (with SO_REUSEADDR) on both loopback addresses and nothing
// accepts connections there.
bool port_is_free(int port);

} // namespace harness
