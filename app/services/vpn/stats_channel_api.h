// The C interface of the statistics plug-in data/stats_channel.so, which holds the gRPC client of
// the core's statistics service. The VPN service loads it on the first connect (stats_channel.h),
// so gRPC and what it brings (absl, protobuf, its threads) are neither mapped nor started before a
// connection needs them. Plain C types only: both sides may be built separately.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#define VEDOVOZI_STATS_EXPORT extern "C" __declspec(dllexport)
#else
#define VEDOVOZI_STATS_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Bumped whenever a signature below changes; the loader refuses a plug-in of another version.
#define VEDOVOZI_STATS_API_VERSION 1

typedef struct VedovoziStatsChannel VedovoziStatsChannel;

// The end of one call, on the plug-in's completion thread (never the caller's). `code` is the gRPC
// status code (0 OK); `message` its text; `response` the raw response bytes (only when code is 0).
// The pointers are valid during the call only.
typedef void (*VedovoziStatsDone)(void* context, int code, const char* message, size_t message_length,
                                  const uint8_t* response, size_t response_length);

VEDOVOZI_STATS_EXPORT int vedovozi_stats_api_version(void);

// A plain-text HTTP/2 channel to `target` (gRPC target syntax, e.g. "ipv4:127.0.0.1:15490") that
// goes idle after `idle_timeout_ms`. Connects lazily, on the first call. Never NULL.
VEDOVOZI_STATS_EXPORT VedovoziStatsChannel* vedovozi_stats_channel_open(const char* target,
                                                                        int idle_timeout_ms);

// Starts one unary call of `method` with the raw request bytes and a deadline. `done` is called
// exactly once, also after the channel has been closed meanwhile.
VEDOVOZI_STATS_EXPORT void vedovozi_stats_channel_call(VedovoziStatsChannel* channel, const char* method,
                                                       const uint8_t* request, size_t request_length,
                                                       int deadline_ms, VedovoziStatsDone done,
                                                       void* context);

// Lets go of the channel; calls in flight still end through their `done`.
VEDOVOZI_STATS_EXPORT void vedovozi_stats_channel_close(VedovoziStatsChannel* channel);
