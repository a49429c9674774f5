//! The quick start in Rust: a game's whole side of qel_icon_stamp. At start it shows the stamp its
//! own program carries; at exit it makes the one call, which starts the tool beside the program
//! when there is something to do. The tool waits for the game to end, then writes the icon
//! sample.ico and the stamp "dev blue" into the program, and its line into qel_icon_stamp.log; both
//! files lie beside the program. The next start shows the stamp.
//!
//! Ship beside the program: qel_icon_stamp.exe, qel_icon_stamp.dll, sample.ico.
use qel_icon_stamp::AtExit;

fn main() {
    // At start: the stamp this program carries, if any.
    match qel_icon_stamp::read_own() {
        Some(stamp) => println!("stamp: {}", stamp),
        None => println!("stamp: none yet"),
    }

    // ... the game runs ...

    // At exit: relative paths are taken from the program's folder.
    match qel_icon_stamp::at_exit("sample.ico", "dev blue", "qel_icon_stamp.log") {
        AtExit::Started => println!("at exit: the tool was started"),
        AtExit::NotStarted(why) => println!("at exit: not started: {}", why),
        AtExit::Failed { reason, error } => println!(
            "at exit: the tool could not start: {} (error {})",
            reason, error
        ),
    }
}
