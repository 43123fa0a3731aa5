// The millisecond tick counter: CLOCK_MONOTONIC in milliseconds, truncated to
// unsigned 32 bits, so it wraps about every 49.7 days like the handheld's.
// Intervals are computed as (now - then) on uint32_t, which survives the wrap.
//
// The environment variable WMQPT_TICK_OFFSET (a decimal number of
// milliseconds, read once) is added, so tests can start the counter just
// below the wrap.
#pragma once

#include <cstdint>

uint32_t GetTickCount();

// Milliseconds from `since` to `now` on the wrapping counter.
inline uint32_t TickDiff(uint32_t now, uint32_t since) { return now - since; }
