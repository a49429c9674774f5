// Finds qel_icon_stamp's library for the target: QEL_ICON_STAMP_DIR names an unpacked release
// archive or an install prefix, with include/qel_icon_stamp.h and lib/. A Windows target links
// qel_icon_stamp.dll through its import library (lib/libqel_icon_stamp.dll.a for the GNU targets,
// lib/qel_icon_stamp.lib for the MSVC ones); any other links lib/libqel_icon_stamp.so. The one
// file linked is copied into a folder of its own, so that the linker cannot take the static
// library lying beside it in lib/ instead.
use std::env;
use std::fs;
use std::path::{Path, PathBuf};
use std::process;

const VARIABLE: &str = "QEL_ICON_STAMP_DIR";

fn fail(message: &str) -> ! {
    eprintln!("error: qel_icon_stamp: {}", message);
    process::exit(1);
}

// The machine a PE file (its COFF header) or an ELF file (e_machine) is built for.
fn machine_of(path: &Path) -> Option<u16> {
    let bytes = fs::read(path).ok()?;
    let u16_at = |at: usize| {
        bytes
            .get(at..at + 2)
            .map(|b| u16::from_le_bytes([b[0], b[1]]))
    };
    if bytes.starts_with(b"MZ") {
        let pe = bytes
            .get(0x3C..0x40)
            .map(|b| u32::from_le_bytes([b[0], b[1], b[2], b[3]]))? as usize;
        if bytes.get(pe..pe + 4)? != b"PE\0\0" {
            return None;
        }
        return u16_at(pe + 4);
    }
    if bytes.starts_with(b"\x7fELF") && bytes.get(5) == Some(&1) {
        return u16_at(18);
    }
    None
}

fn machine_name(windows: bool, machine: u16) -> String {
    let name = match (windows, machine) {
        (true, 0x8664) | (false, 62) => "x86_64",
        (true, 0x014C) | (false, 3) => "x86",
        (true, 0xAA64) | (false, 183) => "aarch64",
        _ => return format!("machine {:#x}", machine),
    };
    name.to_string()
}

fn header_major(header: &Path) -> Option<u32> {
    let text = fs::read_to_string(header).ok()?;
    text.lines()
        .find_map(|line| line.strip_prefix("#define QEL_ICON_STAMP_VERSION_MAJOR "))
        .and_then(|value| value.trim().parse().ok())
}

fn main() {
    println!("cargo:rerun-if-env-changed={}", VARIABLE);
    println!("cargo:rerun-if-changed=build.rs");
    let target_os = env::var("CARGO_CFG_TARGET_OS").unwrap_or_default();
    let target_env = env::var("CARGO_CFG_TARGET_ENV").unwrap_or_default();
    let target_arch = env::var("CARGO_CFG_TARGET_ARCH").unwrap_or_default();
    let windows = target_os == "windows";
    let archive = if windows {
        "the Windows archive of the game's architecture"
    } else {
        "the native archive"
    };

    let root = match env::var_os(VARIABLE) {
        Some(dir) if !dir.is_empty() => PathBuf::from(dir),
        _ => fail(&format!(
            "{} is not set: set it to {} of qel_icon_stamp, unpacked (or an install prefix), \
             the folder that holds include/ and lib/",
            VARIABLE, archive
        )),
    };
    if root.is_relative() {
        fail(&format!(
            "{}={} is a relative path, which cargo would take from the crate's folder: give the whole path",
            VARIABLE,
            root.display()
        ));
    }
    let header = root.join("include").join("qel_icon_stamp.h");
    if !header.is_file() {
        fail(&format!(
            "{}={} holds no include/qel_icon_stamp.h: it must name an unpacked qel_icon_stamp archive \
             or install prefix, the folder that holds include/ and lib/",
            VARIABLE,
            root.display()
        ));
    }
    let crate_major: u32 = env::var("CARGO_PKG_VERSION_MAJOR")
        .ok()
        .and_then(|v| v.parse().ok())
        .unwrap_or(0);
    match header_major(&header) {
        Some(major) if major == crate_major => {}
        found => fail(&format!(
            "{} is version {} of qel_icon_stamp, and this crate is for version {}",
            header.display(),
            found.map_or("(unknown)".to_string(), |m| m.to_string()),
            env!("CARGO_PKG_VERSION")
        )),
    }

    // The file the linker takes, and the file whose machine must be the target's.
    let lib = root.join("lib");
    let (link_file, binary) = if windows {
        let import = if target_env == "msvc" {
            "qel_icon_stamp.lib"
        } else {
            "libqel_icon_stamp.dll.a"
        };
        (
            lib.join(import),
            root.join("bin").join("qel_icon_stamp.dll"),
        )
    } else {
        (
            lib.join("libqel_icon_stamp.so"),
            lib.join("libqel_icon_stamp.so"),
        )
    };
    for file in [&link_file, &binary] {
        if !file.is_file() {
            fail(&format!(
                "{}={} holds no {}: the target {} needs {}",
                VARIABLE,
                root.display(),
                file.strip_prefix(&root).unwrap_or(file).display(),
                env::var("TARGET").unwrap_or_default(),
                archive
            ));
        }
    }
    let want = match (windows, target_arch.as_str()) {
        (true, "x86_64") => Some(0x8664),
        (true, "x86") => Some(0x014C),
        (true, "aarch64") => Some(0xAA64),
        (false, "x86_64") => Some(62),
        (false, "x86") => Some(3),
        (false, "aarch64") => Some(183),
        _ => None,
    };
    let found = machine_of(&binary);
    if let (Some(want), Some(found)) = (want, found) {
        if want != found {
            fail(&format!(
                "{} is built for {}, and the target for {}: set {} to {} for {}",
                binary.display(),
                machine_name(windows, found),
                target_arch,
                VARIABLE,
                archive,
                target_arch
            ));
        }
    }

    let out = PathBuf::from(env::var_os("OUT_DIR").unwrap_or_else(|| fail("cargo set no OUT_DIR")))
        .join("link");
    let copied = out.join(link_file.file_name().unwrap_or_default());
    if let Err(e) = fs::create_dir_all(&out).and_then(|_| fs::copy(&link_file, &copied)) {
        fail(&format!(
            "cannot copy {} to {}: {}",
            link_file.display(),
            copied.display(),
            e
        ));
    }
    println!("cargo:rerun-if-changed={}", link_file.display());
    println!("cargo:rerun-if-changed={}", header.display());
    println!("cargo:rustc-link-search=native={}", out.display());
    println!("cargo:rustc-link-lib=dylib=qel_icon_stamp");
    if !windows {
        // This crate's own tests and examples run against the library where it lies.
        println!("cargo:rustc-link-arg=-Wl,-rpath,{}", lib.display());
    }
    // For the game's build script (DEP_QEL_ICON_STAMP_ROOT, _BIN): the folder whose bin/ holds the
    // DLL and the tool to ship beside the game's program.
    println!("cargo:root={}", root.display());
    println!("cargo:bin={}", root.join("bin").display());
}
