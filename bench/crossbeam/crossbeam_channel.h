/* crossbeam's bounded channel of int32_t (Rust, OS threads), built as a static library from this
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

#ifdef __cplusplus
}
#endif

#endif
