// The safe calls against the library QEL_ICON_STAMP_DIR names: what each hands in and what it
// gives back, with paths that hold blanks and letters beyond ASCII.
use qel_icon_stamp::{AtExit, Launch, LogRefusal, UNUSABLE_INPUT_REASON, WINDOWS_ONLY_REASON};
use std::fs;
use std::path::{Path, PathBuf};

// A folder of the test's own, removed when the test ends.
struct Folder(PathBuf);

impl Folder {
    fn new(test: &str) -> Folder {
        let dir = std::env::temp_dir().join(format!(
            "qel rust Jörg 游戏 {} {}",
            test,
            std::process::id()
        ));
        let _ = fs::remove_dir_all(&dir);
        fs::create_dir_all(&dir).unwrap();
        Folder(dir)
    }

    fn file(&self, name: &str, bytes: &[u8]) -> PathBuf {
        let path = self.0.join(name);
        fs::write(&path, bytes).unwrap();
        path
    }
}

impl Drop for Folder {
    fn drop(&mut self) {
        let _ = fs::remove_dir_all(&self.0);
    }
}

fn put16(b: &mut [u8], at: usize, v: u16) {
    b[at..at + 2].copy_from_slice(&v.to_le_bytes());
}

fn put32(b: &mut [u8], at: usize, v: u32) {
    b[at..at + 4].copy_from_slice(&v.to_le_bytes());
}

// A small x64 program whose one section holds a resource directory with RT_RCDATA
// "QEL_ICON_STAMP", language neutral, as the tool writes it: the stamp's data follows the tables.
fn stamped_program(stamp: &[u8]) -> Vec<u8> {
    let mut b = vec![0u8; 0x400];
    b[0..2].copy_from_slice(b"MZ");
    put32(&mut b, 0x3C, 0x40);
    b[0x40..0x44].copy_from_slice(b"PE\0\0");
    let coff = 0x44;
    put16(&mut b, coff, 0x8664); // x64
    put16(&mut b, coff + 2, 1); // one section
    put16(&mut b, coff + 16, 240); // the PE32+ optional header with 16 directories
    put16(&mut b, coff + 18, 0x22); // an executable image, large addresses
    let opt = coff + 20;
    put16(&mut b, opt, 0x20B);
    put32(&mut b, opt + 16, 0x1000); // entry point
    put32(&mut b, opt + 24, 0); // image base (low)
    put32(&mut b, opt + 28, 0x1_4000); // image base (high): 0x140000000
    put32(&mut b, opt + 32, 0x1000); // section alignment
    put32(&mut b, opt + 36, 0x200); // file alignment
    put16(&mut b, opt + 40, 6); // system version
    put16(&mut b, opt + 48, 6); // subsystem version
    put32(&mut b, opt + 56, 0x2000); // image size
    put32(&mut b, opt + 60, 0x200); // headers' size
    put16(&mut b, opt + 68, 3); // console
    put32(&mut b, opt + 108, 16); // directories
    let rsrc_size = 0x80 + stamp.len() as u32;
    put32(&mut b, opt + 112 + 2 * 8, 0x1000); // the resource directory
    put32(&mut b, opt + 112 + 2 * 8 + 4, rsrc_size);
    let section = opt + 240;
    b[section..section + 5].copy_from_slice(b".rsrc");
    put32(&mut b, section + 8, rsrc_size);
    put32(&mut b, section + 12, 0x1000);
    put32(&mut b, section + 16, 0x200);
    put32(&mut b, section + 20, 0x200);
    put32(&mut b, section + 36, 0x4000_0040); // initialized data, readable

    let r = 0x200;
    put16(&mut b, r + 14, 1); // the root: one id
    put32(&mut b, r + 16, 10); // RT_RCDATA
    put32(&mut b, r + 20, 0x8000_0000 | 0x18);
    put16(&mut b, r + 0x18 + 12, 1); // the names: one name
    put32(&mut b, r + 0x28, 0x8000_0000 | 0x60);
    put32(&mut b, r + 0x2C, 0x8000_0000 | 0x30);
    put16(&mut b, r + 0x30 + 14, 1); // the languages: one id, neutral
    put32(&mut b, r + 0x40, 0);
    put32(&mut b, r + 0x44, 0x48);
    put32(&mut b, r + 0x48, 0x1000 + 0x80); // the data entry
    put32(&mut b, r + 0x4C, stamp.len() as u32);
    let name = "QEL_ICON_STAMP";
    put16(&mut b, r + 0x60, name.len() as u16);
    for (k, unit) in name.encode_utf16().enumerate() {
        put16(&mut b, r + 0x62 + 2 * k, unit);
    }
    b[r + 0x80..r + 0x80 + stamp.len()].copy_from_slice(stamp);
    b
}

// An icon file of one 16x16 32-bit image.
fn small_icon() -> Vec<u8> {
    let mut image = vec![0u8; 40];
    put32(&mut image, 0, 40);
    put32(&mut image, 4, 16);
    put32(&mut image, 8, 32);
    put16(&mut image, 12, 1);
    put16(&mut image, 14, 32);
    image.extend(
        std::iter::repeat([0x20u8, 0x80, 0xE0, 0xFF])
            .take(256)
            .flatten(),
    );
    image.extend(std::iter::repeat(0u8).take(64));
    let mut ico = vec![0u8; 22];
    put16(&mut ico, 2, 1);
    put16(&mut ico, 4, 1);
    ico[6] = 16;
    ico[7] = 16;
    put16(&mut ico, 10, 1);
    put16(&mut ico, 12, 32);
    put32(&mut ico, 14, image.len() as u32);
    put32(&mut ico, 18, 22);
    ico.extend(image);
    ico
}

#[test]
fn the_version_is_the_crates() {
    let number = qel_icon_stamp::version_number();
    let version = qel_icon_stamp::version();
    assert_eq!(
        version,
        format!("{}.{}.{}", number / 10000, number / 100 % 100, number % 100)
    );
    // A library of another major version has other calls; a newer minor one answers these alike.
    assert_eq!(
        version.split('.').next(),
        Some(env!("CARGO_PKG_VERSION_MAJOR"))
    );
}

#[test]
fn stamp_texts() {
    let fits = "x".repeat(251); // "dev " and 251 bytes: the longest stamp the tool takes
    let too_long = "x".repeat(252);
    let cases: &[(&str, &str, Option<&str>)] = &[
        ("", "blue", Some("dev blue")),
        ("nightly", "1432", Some("nightly 1432")),
        ("Jörg", "游戏", Some("Jörg 游戏")),
        ("dev", "", None),
        ("dev", &too_long, None),
        ("dev", "a\0b", None),
        ("a\0b", "blue", None),
    ];
    for (label, disc, want) in cases {
        assert_eq!(
            qel_icon_stamp::text(label, disc).as_deref(),
            *want,
            "{:?} {:?}",
            label,
            disc
        );
    }
    assert_eq!(
        qel_icon_stamp::text("dev", &fits).map(|t| t.len()),
        Some(255)
    );
}

#[test]
fn a_programs_stamp_and_whether_the_tool_should_run() {
    let folder = Folder::new("program");
    let exe = folder.file("Game one.exe", &stamped_program(b"rust check"));
    let not_pe = folder.file("notes.txt", b"not a program");
    let log = folder.file("qel_icon_stamp.log", b"");

    assert_eq!(
        qel_icon_stamp::read_file(&exe).as_deref(),
        Some("rust check")
    );
    assert_eq!(qel_icon_stamp::read_file(&not_pe), None);
    assert_eq!(
        qel_icon_stamp::read_file(folder.0.join("missing.exe")),
        None
    );

    let should = |stamp: &str| qel_icon_stamp::should_run(&exe, stamp, Some(log.as_path()));
    assert_eq!(
        should("rust check"),
        Err("the program already carries this stamp".to_string())
    );
    assert_eq!(should("dev blue"), Ok(()));
    assert_eq!(qel_icon_stamp::should_run(&exe, "dev blue", None), Ok(()));
    assert_eq!(
        should(""),
        Err("the stamp text is empty or too long".to_string())
    );
    assert_eq!(
        should("dev\nblue"),
        Err("the stamp text holds a line break".to_string())
    );
    assert_eq!(should("dev\0blue"), Err(UNUSABLE_INPUT_REASON.to_string()));
    assert_eq!(
        qel_icon_stamp::should_run(&not_pe, "dev blue", Some(log.as_path())),
        Err("the program file is not a PE program".to_string())
    );

    // A refusal in the log holds the tool back for that stamp alone.
    let head = format!(
        "2026-01-01 00:00:00 qel_icon_stamp: refused stamp \"dev blue\": the icon file is not usable: no images \
         (6 bytes); the game does not try this icon again | exe {} | icon blue.ico\n",
        exe.display()
    );
    fs::write(&log, head.as_bytes()).unwrap();
    assert_eq!(
        qel_icon_stamp::refused_in_log(&log, "dev blue"),
        LogRefusal::Refused
    );
    assert_eq!(
        qel_icon_stamp::refused_in_log(&log, "dev green"),
        LogRefusal::NotRefused
    );
    assert_eq!(
        qel_icon_stamp::refused_in_log(folder.0.join("no.log"), "dev blue"),
        LogRefusal::NotRefused
    );
    assert_eq!(
        qel_icon_stamp::refused_in_log(&folder.0, "dev blue"),
        LogRefusal::Unreadable
    );
    assert!(qel_icon_stamp::refused(head.trim_end(), "dev blue"));
    assert!(!qel_icon_stamp::refused(head.trim_end(), "dev green"));
    assert_eq!(
        should("dev blue"),
        Err("the log shows this stamp refused".to_string())
    );
    assert_eq!(should("dev green"), Ok(()));
}

#[test]
fn a_stamp_resources_bytes() {
    let cases: &[(&[u8], Option<&str>)] = &[
        (b"dev blue", Some("dev blue")),
        (b"dev blue\0rest", Some("dev blue")),
        (b"dev blue\r\n", Some("dev blue")),
        (b"", None),
    ];
    for (data, want) in cases {
        assert_eq!(qel_icon_stamp::read(data).as_deref(), *want, "{:?}", data);
    }
    assert_eq!(qel_icon_stamp::read(&[b'x'; 256]), None);
}

#[test]
fn a_command_line_quoted() {
    let line = qel_icon_stamp::quote("", r"C:\Games\Jörg 游戏\").unwrap();
    assert_eq!(line, r#""C:\Games\Jörg 游戏\\""#);
    assert_eq!(
        qel_icon_stamp::quote(&line, r#"say "hi""#).unwrap(),
        format!(r#"{} "say \"hi\"""#, line)
    );
    assert_eq!(qel_icon_stamp::quote("a\0b", "c"), None);
    assert_eq!(qel_icon_stamp::quote(&"x".repeat(98303), "c"), None);
}

#[test]
fn the_running_program() {
    let own = qel_icon_stamp::own_path().expect("the running program's path");
    let exe = std::env::current_exe().unwrap();
    assert_eq!(
        fs::canonicalize(&own).unwrap(),
        fs::canonicalize(&exe).unwrap()
    );
    // The test program carries no stamp.
    assert_eq!(qel_icon_stamp::read_own(), None);
    let folder = Folder::new("exit");
    let ico = folder.file("sample.ico", &small_icon());
    let log = folder.0.join("qel_icon_stamp.log");
    let at_exit = qel_icon_stamp::at_exit(&ico, "dev blue", &log);
    let launch = qel_icon_stamp::launch(
        folder.0.join("qel_icon_stamp.exe"),
        &exe,
        &ico,
        "dev blue",
        &log,
    );
    if cfg!(windows) {
        // No tool lies beside the test program, nor in the folder named: the system cannot find
        // the file (2).
        assert_eq!(
            qel_icon_stamp::tool_path(),
            Some(own.with_file_name("qel_icon_stamp.exe"))
        );
        assert_eq!(
            at_exit,
            AtExit::Failed {
                reason: "the tool could not be started",
                error: 2
            }
        );
        assert_eq!(launch, Launch::Failed { error: 2 });
    } else {
        assert_eq!(qel_icon_stamp::tool_path(), None);
        assert_eq!(at_exit, AtExit::NotStarted(WINDOWS_ONLY_REASON));
        assert_eq!(launch, Launch::NotStarted(WINDOWS_ONLY_REASON));
    }
    assert!(!log.exists());
}

#[test]
fn inputs_the_library_cannot_be_handed() {
    let zero = Path::new("sample\0.ico");
    assert_eq!(
        qel_icon_stamp::at_exit(zero, "dev blue", "x.log"),
        AtExit::NotStarted(UNUSABLE_INPUT_REASON)
    );
    assert_eq!(
        qel_icon_stamp::at_exit("sample.ico", "dev\0blue", "x.log"),
        AtExit::NotStarted(UNUSABLE_INPUT_REASON)
    );
    assert_eq!(
        qel_icon_stamp::should_run("Game.exe", "dev blue", Some(zero)),
        Err(UNUSABLE_INPUT_REASON.to_string())
    );
    assert_eq!(qel_icon_stamp::read_file(zero), None);
    assert!(!qel_icon_stamp::refused(
        "qel_icon_stamp: refused stamp \"a\0b\": x",
        "a\0b"
    ));
}
