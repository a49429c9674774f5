# The project's version is the one every copy of it gives; included by the top-level list file.

# The header's version is the project's: a game compares the one it was built with against the
# library it runs with.
file(STRINGS ${PROJECT_SOURCE_DIR}/port/platform/qel_icon_stamp.h QEL_HEADER_VERSION
  REGEX "^#define QEL_ICON_STAMP_VERSION_(MAJOR|MINOR|PATCH) ")
string(REGEX REPLACE "[^;]*_MAJOR ([0-9]+);[^;]*_MINOR ([0-9]+);[^;]*_PATCH ([0-9]+)" "\\1.\\2.\\3"
  QEL_HEADER_VERSION "${QEL_HEADER_VERSION}")
file(STRINGS ${PROJECT_SOURCE_DIR}/port/platform/qel_icon_stamp.h QEL_HEADER_VERSION_NUMBER
  REGEX "^#define QEL_ICON_STAMP_VERSION_NUMBER ")
string(REGEX REPLACE "^#define QEL_ICON_STAMP_VERSION_NUMBER ([0-9]+).*" "\\1" QEL_HEADER_VERSION_NUMBER
  "${QEL_HEADER_VERSION_NUMBER}")
math(EXPR QEL_VERSION_NUMBER "${PROJECT_VERSION_MAJOR} * 10000 + ${PROJECT_VERSION_MINOR} * 100 + ${PROJECT_VERSION_PATCH}")
if(NOT QEL_HEADER_VERSION STREQUAL PROJECT_VERSION OR NOT QEL_HEADER_VERSION_NUMBER STREQUAL QEL_VERSION_NUMBER)
  message(FATAL_ERROR "qel_icon_stamp.h gives version ${QEL_HEADER_VERSION} (${QEL_HEADER_VERSION_NUMBER}), "
    "the project ${PROJECT_VERSION} (${QEL_VERSION_NUMBER})")
endif()
# So is the Unity package's (bindings/unity), which a Unity project compares when it updates.
file(READ ${PROJECT_SOURCE_DIR}/bindings/unity/package.json QEL_UNITY_PACKAGE_MANIFEST)
string(JSON QEL_UNITY_PACKAGE_VERSION GET "${QEL_UNITY_PACKAGE_MANIFEST}" version)
if(NOT QEL_UNITY_PACKAGE_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "bindings/unity/package.json gives version ${QEL_UNITY_PACKAGE_VERSION}, the project ${PROJECT_VERSION}")
endif()
# And the Rust crate's (bindings/rust), which cargo compares against what a game asks for.
file(STRINGS ${PROJECT_SOURCE_DIR}/bindings/rust/Cargo.toml QEL_RUST_CRATE_VERSION REGEX "^version = \"")
string(REGEX REPLACE "^version = \"([^\"]*)\".*" "\\1" QEL_RUST_CRATE_VERSION "${QEL_RUST_CRATE_VERSION}")
if(NOT QEL_RUST_CRATE_VERSION STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "bindings/rust/Cargo.toml gives version ${QEL_RUST_CRATE_VERSION}, the project ${PROJECT_VERSION}")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bindings/unity/package.json
  ${PROJECT_SOURCE_DIR}/bindings/rust/Cargo.toml)
