/* crossbeam's bounded channel of int32_t, or of 64-byte values (Rust, OS threads), built as a static library from this
 * folder's crate (src/lib.rs). Every thread may use one channel at once; send and recv wait as
 * crossbeam does: they spin, then park the thread. */
#ifndef CROSSBEAM_CHANNEL_H
#define CROSSBEAM_CHANNEL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CrossbeamChannel CrossbeamChannel;

/* A channel that holds up to `capacity` values (at least 1); NULL for a smaller capacity. */
CrossbeamChannel *crossbeam_channel_create(int32_t capacity);
/* Puts `value` in the channel, waiting while it is full. */
void crossbeam_channel_send(const CrossbeamChannel *channel, int32_t value);
/* Takes the oldest value from the channel, waiting while it is empty. */
int32_t crossbeam_channel_recv(const CrossbeamChannel *channel);
/* Frees the channel; no thread may be using it. NULL does nothing. */
void crossbeam_channel_destroy(CrossbeamChannel *channel);

/* The same, for values of 64 bytes, copied in from `*value` and out to `*value`. */
typedef struct CrossbeamChannel64 CrossbeamChannel64;
CrossbeamChannel64 *crossbeam_channel64_create(int32_t capacity);
void crossbeam_channel64_send(const CrossbeamChannel64 *channel, const void *value);
void crossbeam_channel64_recv(const CrossbeamChannel64 *channel, void *value);
void crossbeam_channel64_destroy(CrossbeamChannel64 *channel);

#ifdef __cplusplus
}
#endif

#endif
