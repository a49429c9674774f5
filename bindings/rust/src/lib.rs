//! qel_icon_stamp for Rust games: the game's calls of the library, safe and in Rust's terms.
//!
//! A game makes two calls. At start, [`read_own`] gives the stamp its program carries, to show in
//! the window's title, the main menu or a crash report. At exit, [`at_exit`] starts the tool
//! `qel_icon_stamp.exe` beside the program when it has anything to do; the tool waits for the game
//! to end, then writes the icon and the stamp into the program file and one line into the log.
//!
//! ```no_run
//! use qel_icon_stamp::AtExit;
//!
//! println!("stamp: {}", qel_icon_stamp::read_own().unwrap_or_else(|| "none yet".into()));
//! // ... the game runs ...
//! match qel_icon_stamp::at_exit("sample.ico", "dev blue", "qel_icon_stamp.log") {
//!     AtExit::Started => {}
//!     AtExit::NotStarted(why) => eprintln!("not stamped: {}", why),
//!     AtExit::Failed { reason, error } => eprintln!("{} (error {})", reason, error),
//! }
//! ```
//!
//! Every call compiles on every target. The tool stamps Windows programs, so the calls about the
//! running program's own stamp and the tool's start do their work on Windows only: elsewhere
//! [`read_own`] and [`tool_path`] give `None`, [`launch`] answers [`Launch::NotStarted`] with
//! [`WINDOWS_ONLY_REASON`], and the library's own [`at_exit`] answers [`AtExit::NotStarted`] with
//! that same text. The library is found at build time through `QEL_ICON_STAMP_DIR` (see the
//! crate's README). The calls keep no state and take no lock; any thread may make them.
//!
//! Texts and paths cross as UTF-8 ending in a zero byte. A text or path holding a zero byte would
//! end early there, and on Windows a path that is not valid Unicode cannot be written in UTF-8: the
//! calls never pass such an input on cut or changed, and answer as for a file that is not there or
//! a text the tool does not take ([`UNUSABLE_INPUT_REASON`] where a reason is given).
//!
//! The C interface itself, with the library's sizes, is in [`raw`].

pub mod raw;

use std::ffi::{CStr, CString};
use std::os::raw::{c_char, c_ulong, c_void};
use std::path::{Path, PathBuf};
use std::ptr;

/// The reason the calls that start the tool give on any system but Windows; the library's own
/// [`at_exit`] gives the same text there.
pub const WINDOWS_ONLY_REASON: &str = "the tool is started on Windows only";

/// The reason given for a text or path that holds a zero byte, or a path that is not valid
/// Unicode on Windows: the library cannot be handed it as it stands.
pub const UNUSABLE_INPUT_REASON: &str =
    "a path or text holds a zero byte, or a path is not valid Unicode";

/// What [`at_exit`] did.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum AtExit {
    /// The tool was started (outside the game's job object, or inside it where the job forbids
    /// breaking away); it waits for the game to end, then stamps.
    Started,
    /// The tool need not or cannot run, for this reason: "the program already carries this stamp",
    /// "the log shows this stamp refused" (this icon is never tried again), "the program is signed,
    /// and a stamp would break its signature", [`WINDOWS_ONLY_REASON`] and the others the library
    /// gives. Worth a line in the game's own log: the tool's log gets none.
    NotStarted(&'static str),
    /// The start failed: the reason, and the system's error code (never 0).
    Failed { reason: &'static str, error: u32 },
}

/// What [`launch`] did.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum Launch {
    /// The tool started outside the game's job object, or the game is in none.
    Started,
    /// The job forbids breaking away: the tool started inside it and ends when the job does.
    StartedInsideJob,
    /// Not asked of the library: [`WINDOWS_ONLY_REASON`] on any system but Windows, or
    /// [`UNUSABLE_INPUT_REASON`].
    NotStarted(&'static str),
    /// The tool did not start; the system's error code (never 0).
    Failed { error: u32 },
}

/// What [`refused_in_log`] found.
#[derive(Debug, Clone, Copy, PartialEq, Eq)]
pub enum LogRefusal {
    /// A line refuses this stamp: do not try this icon again.
    Refused,
    /// No line refuses it, or there is no log yet.
    NotRefused,
    /// The log exists but cannot be read, or is not a disk file.
    Unreadable,
}

// ---- for the game ---------------------------------------------------------------------------------

/// The version of the library the game runs with, "major.minor.patch".
pub fn version() -> &'static str {
    // SAFETY: the library gives a static text.
    static_text(unsafe { raw::qel_icon_stamp_version() }, "")
}

/// The version of the library the game runs with as major * 10000 + minor * 100 + patch.
pub fn version_number() -> i32 {
    // SAFETY: no arguments.
    unsafe { raw::qel_icon_stamp_version_number() }
}

/// The stamp text "<label> <disc>" ("dev" when `label` is empty), or `None` when `disc` is empty
/// or the text is longer than the tool takes (255 bytes).
pub fn text(label: &str, disc: &str) -> Option<String> {
    let label = c_text(label)?;
    let disc = c_text(disc)?;
    let mut out = vec![0u8; raw::QEL_ICON_STAMP_TEXT_SIZE];
    // SAFETY: `out` is as large as passed; the texts end in a zero byte.
    let r = unsafe {
        raw::qel_icon_stamp_text(out_ptr(&mut out), out.len(), label.as_ptr(), disc.as_ptr())
    };
    if r == 0 {
        Some(buffer_text(&out))
    } else {
        None
    }
}

/// Whether starting the tool for `stamp` on the program file `exe` can do something: `Ok(())`, or
/// the reason why it cannot or need not (the stamp is not one the tool takes, the program already
/// carries it, is signed or cannot be written by this account, the log `log` refuses this stamp,
/// the last runs kept failing and when the next try is). Nothing is written.
pub fn should_run<P: AsRef<Path>>(exe: P, stamp: &str, log: Option<&Path>) -> Result<(), String> {
    let unusable = || Err(UNUSABLE_INPUT_REASON.to_string());
    let exe = match c_path(exe.as_ref()) {
        Some(p) => p,
        None => return unusable(),
    };
    let stamp = match c_text(stamp) {
        Some(s) => s,
        None => return unusable(),
    };
    let log = match log.map(c_path) {
        Some(None) => return unusable(),
        Some(Some(p)) => Some(p),
        None => None,
    };
    let log_ptr = log.as_ref().map_or(ptr::null(), |p| p.as_ptr());
    let mut reason = vec![0u8; raw::QEL_ICON_STAMP_REASON_SIZE];
    // SAFETY: `reason` is as large as passed; the texts end in a zero byte; the log may be null.
    let r = unsafe {
        raw::qel_icon_stamp_should_run_reason(
            out_ptr(&mut reason),
            reason.len(),
            exe.as_ptr(),
            stamp.as_ptr(),
            log_ptr,
        )
    };
    if r == 1 {
        Ok(())
    } else {
        Err(buffer_text(&reason))
    }
}

/// The stamp the program file `exe` carries, read without loading it; `None` when it carries
/// none, cannot be read, is not a PE program, or carries one that not every loader finds.
pub fn read_file<P: AsRef<Path>>(exe: P) -> Option<String> {
    let exe = c_path(exe.as_ref())?;
    let mut out = vec![0u8; raw::QEL_ICON_STAMP_READ_SIZE];
    // SAFETY: `out` is as large as passed; the path ends in a zero byte.
    let r = unsafe { raw::qel_icon_stamp_read_file(out_ptr(&mut out), out.len(), exe.as_ptr()) };
    if r == 0 {
        Some(buffer_text(&out))
    } else {
        None
    }
}

/// Whether the log file `log` holds a line that refuses `stamp`.
pub fn refused_in_log<P: AsRef<Path>>(log: P, stamp: &str) -> LogRefusal {
    // A path with a zero byte names no file, and no line refuses a stamp the tool never takes.
    let (log, stamp) = match (c_path(log.as_ref()), c_text(stamp)) {
        (Some(l), Some(s)) => (l, s),
        _ => return LogRefusal::NotRefused,
    };
    // SAFETY: both texts end in a zero byte.
    match unsafe { raw::qel_icon_stamp_refused_in_log(log.as_ptr(), stamp.as_ptr()) } {
        1 => LogRefusal::Refused,
        0 => LogRefusal::NotRefused,
        _ => LogRefusal::Unreadable,
    }
}

/// Whether the log line `line` refuses `stamp`.
pub fn refused(line: &str, stamp: &str) -> bool {
    match (c_text(line), c_text(stamp)) {
        // SAFETY: both texts end in a zero byte.
        (Some(line), Some(stamp)) => unsafe {
            raw::qel_icon_stamp_refused(line.as_ptr(), stamp.as_ptr()) == 1
        },
        _ => false,
    }
}

/// The stamp text in the bytes of a program's stamp resource: the bytes before the first zero or
/// line break; `None` when there are none or they do not fit a stamp.
pub fn read(data: &[u8]) -> Option<String> {
    let mut out = vec![0u8; raw::QEL_ICON_STAMP_READ_SIZE];
    // SAFETY: `out` is as large as passed, `data` holds `data.len()` bytes.
    let r = unsafe {
        raw::qel_icon_stamp_read(
            out_ptr(&mut out),
            out.len(),
            data.as_ptr() as *const c_void,
            data.len(),
        )
    };
    if r == 0 {
        Some(buffer_text(&out))
    } else {
        None
    }
}

/// `command_line` with `arg` appended, quoted for Windows' command-line splitting; `None` when it
/// would pass the platform's limit or either holds a zero byte.
pub fn quote(command_line: &str, arg: &str) -> Option<String> {
    let arg = c_text(arg)?;
    let mut out = vec![0u8; raw::QEL_ICON_STAMP_COMMAND_LINE_SIZE];
    let old = command_line.as_bytes();
    if old.len() >= out.len() || old.contains(&0) {
        return None;
    }
    out[..old.len()].copy_from_slice(old);
    let mut used = old.len();
    // SAFETY: `out` is as large as passed and holds `used` bytes and a zero; `arg` ends in a zero byte.
    let r =
        unsafe { raw::qel_icon_stamp_quote(out_ptr(&mut out), out.len(), &mut used, arg.as_ptr()) };
    if r == 0 {
        Some(buffer_text(&out))
    } else {
        None
    }
}

/// The running program's own path: on Windows its module's file name, on Linux the file
/// /proc/self/exe names; `None` when the system does not say.
pub fn own_path() -> Option<PathBuf> {
    let mut out = vec![0u8; raw::QEL_ICON_STAMP_PATH_SIZE];
    // SAFETY: `out` is as large as passed.
    let r = unsafe { raw::qel_icon_stamp_own_path(out_ptr(&mut out), out.len()) };
    if r == 0 {
        buffer_path(out)
    } else {
        None
    }
}

/// The game's one call at exit: starts the tool beside the running program to stamp it with the
/// icon file `ico` and the stamp text `stamp`, the tool's line going to the log `log`, when it
/// has anything to do. Relative paths are taken from the program's folder, not the working folder.
pub fn at_exit<I: AsRef<Path>, L: AsRef<Path>>(ico: I, stamp: &str, log: L) -> AtExit {
    let (ico, stamp, log) = match (c_path(ico.as_ref()), c_text(stamp), c_path(log.as_ref())) {
        (Some(i), Some(s), Some(l)) => (i, s, l),
        _ => return AtExit::NotStarted(UNUSABLE_INPUT_REASON),
    };
    let mut why: *const c_char = ptr::null();
    let mut error: c_ulong = 0;
    // SAFETY: the texts end in a zero byte; `why` and `error` are the caller's to fill.
    let r = unsafe {
        raw::qel_icon_stamp_at_exit(
            ico.as_ptr(),
            stamp.as_ptr(),
            log.as_ptr(),
            &mut why,
            &mut error,
        )
    };
    match r {
        1 => AtExit::Started,
        0 => AtExit::NotStarted(static_text(why, "")),
        _ => AtExit::Failed {
            reason: static_text(why, ""),
            error: system_code(error),
        },
    }
}

// ---- Windows only -----------------------------------------------------------------------------------

/// The running program's own stamp, as the loader finds it; `None` when it carries none, and on
/// any system but Windows.
pub fn read_own() -> Option<String> {
    #[cfg(windows)]
    {
        let mut out = vec![0u8; raw::QEL_ICON_STAMP_READ_SIZE];
        // SAFETY: `out` is as large as passed.
        let r = unsafe { raw::qel_icon_stamp_read_own(out_ptr(&mut out), out.len()) };
        if r == 0 {
            Some(buffer_text(&out))
        } else {
            None
        }
    }
    #[cfg(not(windows))]
    {
        None
    }
}

/// The tool's usual path: the running program's folder and qel_icon_stamp.exe; `None` when it is
/// not known, and on any system but Windows.
pub fn tool_path() -> Option<PathBuf> {
    #[cfg(windows)]
    {
        let mut out = vec![0u8; raw::QEL_ICON_STAMP_PATH_SIZE];
        // SAFETY: `out` is as large as passed.
        let r = unsafe { raw::qel_icon_stamp_tool_path(out_ptr(&mut out), out.len()) };
        if r == 0 {
            buffer_path(out)
        } else {
            None
        }
    }
    #[cfg(not(windows))]
    {
        None
    }
}

/// Starts the tool `tool` on EXE ICO STAMP LOG and returns at once, without asking whether it has
/// anything to do (that is [`should_run`]; [`at_exit`] does both). On any system but Windows:
/// [`Launch::NotStarted`] with [`WINDOWS_ONLY_REASON`].
pub fn launch<T, E, I, L>(tool: T, exe: E, ico: I, stamp: &str, log: L) -> Launch
where
    T: AsRef<Path>,
    E: AsRef<Path>,
    I: AsRef<Path>,
    L: AsRef<Path>,
{
    #[cfg(windows)]
    {
        let texts = (
            c_path(tool.as_ref()),
            c_path(exe.as_ref()),
            c_path(ico.as_ref()),
            c_text(stamp),
            c_path(log.as_ref()),
        );
        let (tool, exe, ico, stamp, log) = match texts {
            (Some(t), Some(e), Some(i), Some(s), Some(l)) => (t, e, i, s, l),
            _ => return Launch::NotStarted(UNUSABLE_INPUT_REASON),
        };
        let mut error: c_ulong = 0;
        // SAFETY: the texts end in a zero byte; `error` is the caller's to fill.
        let r = unsafe {
            raw::qel_icon_stamp_launch(
                tool.as_ptr(),
                exe.as_ptr(),
                ico.as_ptr(),
                stamp.as_ptr(),
                log.as_ptr(),
                &mut error,
            )
        };
        match r {
            0 => Launch::Started,
            1 => Launch::StartedInsideJob,
            _ => Launch::Failed {
                error: system_code(error),
            },
        }
    }
    #[cfg(not(windows))]
    {
        let _ = (tool, exe, ico, stamp, log);
        Launch::NotStarted(WINDOWS_ONLY_REASON)
    }
}

// ---- texts across the boundary ----------------------------------------------------------------------

fn c_text(text: &str) -> Option<CString> {
    CString::new(text).ok()
}

// A path as the library takes it: its bytes where the system's paths are bytes (the library opens
// them as they are), UTF-8 on Windows, where a path is UTF-16 and may hold a lone surrogate.
#[cfg(unix)]
fn c_path(path: &Path) -> Option<CString> {
    use std::os::unix::ffi::OsStrExt;
    CString::new(path.as_os_str().as_bytes()).ok()
}

#[cfg(not(unix))]
fn c_path(path: &Path) -> Option<CString> {
    path.to_str().and_then(|p| CString::new(p).ok())
}

fn out_ptr(buffer: &mut [u8]) -> *mut c_char {
    buffer.as_mut_ptr() as *mut c_char
}

fn before_zero(buffer: &[u8]) -> &[u8] {
    &buffer[..buffer.iter().position(|&b| b == 0).unwrap_or(buffer.len())]
}

// A stamp that another program put there need not be UTF-8; it is shown, not passed back.
fn buffer_text(buffer: &[u8]) -> String {
    String::from_utf8_lossy(before_zero(buffer)).into_owned()
}

#[cfg(unix)]
fn buffer_path(mut buffer: Vec<u8>) -> Option<PathBuf> {
    use std::os::unix::ffi::OsStringExt;
    let n = before_zero(&buffer).len();
    buffer.truncate(n);
    Some(PathBuf::from(std::ffi::OsString::from_vec(buffer)))
}

#[cfg(not(unix))]
fn buffer_path(mut buffer: Vec<u8>) -> Option<PathBuf> {
    let n = before_zero(&buffer).len();
    buffer.truncate(n);
    String::from_utf8(buffer).ok().map(PathBuf::from)
}

// A reason text of the library, which lives as long as the library: a static text.
fn static_text(text: *const c_char, otherwise: &'static str) -> &'static str {
    if text.is_null() {
        return otherwise;
    }
    // SAFETY: the library hands out zero-terminated texts of static lifetime.
    unsafe { CStr::from_ptr(text) }
        .to_str()
        .unwrap_or(otherwise)
}

// The system's error codes are 32 bits on Windows, where `unsigned long` is too; elsewhere the
// library gives none.
fn system_code(error: c_ulong) -> u32 {
    #[allow(clippy::useless_conversion)]
    u32::try_from(error).unwrap_or(u32::MAX)
}
