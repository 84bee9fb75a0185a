//! crossbeam's bounded channel of `i32` (and one of 64-byte values), through the C functions that `crossbeam_channel.h`
//! declares. One handle holds both ends of a channel; every thread uses them by reference, as
//! crossbeam allows (its `Sender` and `Receiver` are `Sync`), so `send` and `recv` are exactly
//! crossbeam's: spin, then park the thread while the channel is full or empty.

use crossbeam_channel::{bounded, Receiver, Sender};

pub struct CrossbeamChannel {
    sender: Sender<i32>,
    receiver: Receiver<i32>,
}

/// A channel that holds up to `capacity` values (at least 1); null for a smaller capacity.
#[no_mangle]
pub extern "C" fn crossbeam_channel_create(capacity: i32) -> *mut CrossbeamChannel {
    if capacity < 1 {
        return std::ptr::null_mut();
    }
    let (sender, receiver) = bounded(capacity as usize);
    Box::into_raw(Box::new(CrossbeamChannel { sender, receiver }))
}

/// Puts `value` in the channel, waiting while it is full.
///
/// # Safety
/// `channel` comes from `crossbeam_channel_create` and has not been destroyed.
#[no_mangle]
pub unsafe extern "C" fn crossbeam_channel_send(channel: *const CrossbeamChannel, value: i32) {
    // Fails only once the receiver is gone, which the handle prevents.
    if (*channel).sender.send(value).is_err() {
        std::process::abort();
    }
}

/// Takes the oldest value from the channel, waiting while it is empty.
///
/// # Safety
/// `channel` comes from `crossbeam_channel_create` and has not been destroyed.
#[no_mangle]
pub unsafe extern "C" fn crossbeam_channel_recv(channel: *const CrossbeamChannel) -> i32 {
    // Fails only once every sender is gone, which the handle prevents.
    match (*channel).receiver.recv() {
        Ok(value) => value,
        Err(_) => std::process::abort(),
    }
}

/// Frees the channel; no thread may be using it. Null is allowed and does nothing.
///
/// # Safety
/// `channel` is null or comes from `crossbeam_channel_create` and is destroyed once.
#[no_mangle]
pub unsafe extern "C" fn crossbeam_channel_destroy(channel: *mut CrossbeamChannel) {
    if !channel.is_null() {
        drop(Box::from_raw(channel));
    }
}

/// The same channel for values of 64 bytes, which `send` copies in and `recv` copies out.
pub struct CrossbeamChannel64 {
    sender: Sender<[u8; 64]>,
    receiver: Receiver<[u8; 64]>,
}

/// A channel of up to `capacity` values of 64 bytes (at least 1); null for a smaller capacity.
#[no_mangle]
pub extern "C" fn crossbeam_channel64_create(capacity: i32) -> *mut CrossbeamChannel64 {
    if capacity < 1 {
        return std::ptr::null_mut();
    }
    let (sender, receiver) = bounded(capacity as usize);
    Box::into_raw(Box::new(CrossbeamChannel64 { sender, receiver }))
}

/// Puts the 64 bytes at `value` in the channel, waiting while it is full.
///
/// # Safety
/// `channel` comes from `crossbeam_channel64_create` and has not been destroyed; `value` points
/// to 64 readable bytes.
#[no_mangle]
pub unsafe extern "C" fn crossbeam_channel64_send(channel: *const CrossbeamChannel64, value: *const u8) {
    let bytes = std::ptr::read_unaligned(value as *const [u8; 64]);
    if (*channel).sender.send(bytes).is_err() {
        std::process::abort();
    }
}

/// Takes the oldest value from the channel into the 64 bytes at `value`, waiting while it is empty.
///
/// # Safety
/// `channel` comes from `crossbeam_channel64_create` and has not been destroyed; `value` points
/// to 64 writable bytes.
#[no_mangle]
pub unsafe extern "C" fn crossbeam_channel64_recv(channel: *const CrossbeamChannel64, value: *mut u8) {
    match (*channel).receiver.recv() {
        Ok(bytes) => std::ptr::write_unaligned(value as *mut [u8; 64], bytes),
        Err(_) => std::process::abort(),
    }
}

/// Frees the channel; no thread may be using it. Null is allowed and does nothing.
///
/// # Safety
/// `channel` is null or comes from `crossbeam_channel64_create` and is destroyed once.
#[no_mangle]
pub unsafe extern "C" fn crossbeam_channel64_destroy(channel: *mut CrossbeamChannel64) {
    if !channel.is_null() {
        drop(Box::from_raw(channel));
    }
}
