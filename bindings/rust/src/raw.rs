//! The library's calls as `qel_icon_stamp.h` declares them, for a game that wants the C interface
//! itself: every buffer is the caller's, texts and paths are UTF-8 ending in a zero byte, and the
//! reason texts handed out through `why` are static texts of the library, never freed.
//!
//! `qel_icon_stamp_read_own`, `qel_icon_stamp_tool_path` and `qel_icon_stamp_launch` exist in
//! `qel_icon_stamp.dll` alone, so they are declared for Windows targets only; the safe calls of
//! the crate's root answer for them on every target.

use std::os::raw::{c_char, c_int, c_ulong, c_void};

/// Room to reserve for a stamp text, in bytes, terminating zero included: the tool takes 1 to 255
/// bytes.
pub const QEL_ICON_STAMP_TEXT_SIZE: usize = 256;
/// Room for a stamp read back: any stamp the tool writes.
pub const QEL_ICON_STAMP_READ_SIZE: usize = 256;
/// Room for a refusal head of any stamp the tool takes.
pub const QEL_ICON_STAMP_REFUSAL_SIZE: usize = 300;
/// Room for the tool's command line: 32767 UTF-16 units at 3 UTF-8 bytes each.
pub const QEL_ICON_STAMP_COMMAND_LINE_SIZE: usize = 98304;
/// Room for a path in UTF-8 at the platform's limit.
pub const QEL_ICON_STAMP_PATH_SIZE: usize = 98304;
/// Room for any reason `qel_icon_stamp_should_run_reason` gives.
pub const QEL_ICON_STAMP_REASON_SIZE: usize = 128;

// The calls are cdecl on Windows whatever the game's default, which is what "C" means there.
extern "C" {
    pub fn qel_icon_stamp_version() -> *const c_char;
    pub fn qel_icon_stamp_version_number() -> c_int;
    pub fn qel_icon_stamp_text(
        out: *mut c_char,
        size: usize,
        label: *const c_char,
        disc: *const c_char,
    ) -> c_int;
    pub fn qel_icon_stamp_should_run(
        exe_path: *const c_char,
        stamp: *const c_char,
        log_path: *const c_char,
        why: *mut *const c_char,
    ) -> c_int;
    pub fn qel_icon_stamp_should_run_reason(
        out: *mut c_char,
        size: usize,
        exe_path: *const c_char,
        stamp: *const c_char,
        log_path: *const c_char,
    ) -> c_int;
    pub fn qel_icon_stamp_read_file(
        out: *mut c_char,
        size: usize,
        exe_path: *const c_char,
    ) -> c_int;
    pub fn qel_icon_stamp_refused_in_log(log_path: *const c_char, stamp: *const c_char) -> c_int;
    pub fn qel_icon_stamp_refused(line: *const c_char, stamp: *const c_char) -> c_int;
    pub fn qel_icon_stamp_read(
        out: *mut c_char,
        size: usize,
        data: *const c_void,
        n: usize,
    ) -> c_int;
    pub fn qel_icon_stamp_quote(
        out: *mut c_char,
        size: usize,
        used: *mut usize,
        arg: *const c_char,
    ) -> c_int;
    pub fn qel_icon_stamp_own_path(out: *mut c_char, size: usize) -> c_int;
    /// `error` is an `unsigned long`: 32 bits on Windows, 64 on 64-bit Linux.
    pub fn qel_icon_stamp_at_exit(
        ico: *const c_char,
        stamp: *const c_char,
        log: *const c_char,
        why: *mut *const c_char,
        error: *mut c_ulong,
    ) -> c_int;
}

#[cfg(windows)]
extern "C" {
    pub fn qel_icon_stamp_read_own(out: *mut c_char, size: usize) -> c_int;
    pub fn qel_icon_stamp_tool_path(out: *mut c_char, size: usize) -> c_int;
    pub fn qel_icon_stamp_launch(
        tool_path: *const c_char,
        exe_path: *const c_char,
        ico_path: *const c_char,
        stamp: *const c_char,
        log_path: *const c_char,
        error: *mut c_ulong,
    ) -> c_int;
}
