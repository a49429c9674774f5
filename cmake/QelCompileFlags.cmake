# The compiler settings of this project's own targets; included by the top-level list file, so that
# the directory-wide ones below reach our folders and nothing of a game's project that adds us.
#
#   qel_warning_flags   the warnings of the compiler in use, as errors when QEL_WARNINGS_AS_ERRORS
#   qel_warnings        the same and C++20: what every target of ours but the library takes
#   qel_plain_cxx       no exceptions, no RTTI
#   qel_reproducible(<target>)   no source or build folder, no link time in what it makes

# Language standards are asked for per target (see qel_warnings and icon_stamp), never globally, so
# nothing here raises the standard of a game's own targets.
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_C_EXTENSIONS OFF)

# Every target of ours gets the warnings of the compiler in use, as errors when QEL_WARNINGS_AS_ERRORS
# is on; third-party code (GoogleTest) and a game's own targets do not get them.
add_library(qel_warning_flags INTERFACE)
if(MSVC)
  # cl and clang-cl. The C runtime's "use the _s variant" advice is not taken: the code is the same
  # standard C on every host.
  target_compile_options(qel_warning_flags INTERFACE /W4 /utf-8
    $<$<COMPILE_LANGUAGE:CXX>:/permissive- /Zc:__cplusplus>)
  target_compile_definitions(qel_warning_flags INTERFACE _CRT_SECURE_NO_WARNINGS)
  if(QEL_WARNINGS_AS_ERRORS)
    target_compile_options(qel_warning_flags INTERFACE /WX)
  endif()
elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(qel_warning_flags INTERFACE -Wall -Wextra -Wformat=2 -Wshadow -Wundef)
  if(QEL_WARNINGS_AS_ERRORS)
    target_compile_options(qel_warning_flags INTERFACE -Werror)
  endif()
endif()

# What every target of ours but the library takes: the warnings above and C++20.
add_library(qel_warnings INTERFACE)
target_link_libraries(qel_warnings INTERFACE qel_warning_flags)
target_compile_features(qel_warnings INTERFACE cxx_std_20)

# The tool, the library and the Win32 layer use neither exceptions nor RTTI.
add_library(qel_plain_cxx INTERFACE)
if(MSVC)
  target_compile_options(qel_plain_cxx INTERFACE $<$<COMPILE_LANGUAGE:CXX>:/GR- /EHs-c->)
  target_compile_definitions(qel_plain_cxx INTERFACE _HAS_EXCEPTIONS=0)
else()
  target_compile_options(qel_plain_cxx INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
endif()

# The library follows the C runtime the game chose (a mismatch does not link with the vendor's
# compiler); it is read here, before our programs' own choice below.
set(QEL_GAME_MSVC_RUNTIME "${CMAKE_MSVC_RUNTIME_LIBRARY}")

if(WIN32)
  # The Windows programs must run on a bare system: no runtime DLLs beside them. These settings are
  # made in the top-level directory of this project, so they reach our targets only.
  set(CMAKE_MSVC_RUNTIME_LIBRARY "MultiThreaded$<$<CONFIG:Debug>:Debug>")
  if(MINGW)
    add_link_options(-static -static-libgcc $<$<LINK_LANGUAGE:CXX>:-static-libstdc++>)
  endif()
  add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
endif()

# qel_reproducible(<target>): a shipped target (or one linked into the tool) records neither the
# source nor the build folder, and a Windows program no link time, so two builds of the same
# sources give the same bytes wherever they are made.
function(qel_reproducible target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /Brepro)
  elseif(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    # The more specific mapping last: the build folder may lie inside the source tree.
    target_compile_options(${target} PRIVATE "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
      "-ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    if(MINGW)
      target_link_options(${target} PRIVATE -Wl,--no-insert-timestamp)
    elseif(MSVC)
      target_link_options(${target} PRIVATE /Brepro)
    endif()
  endif()
endfunction()

# qel_output_beside_tool(<target>...): a library of ours lands in the top of the build folder, where
# the tool is (the DLL beside it), whichever folder defines it; a game's own output folders win.
function(qel_output_beside_tool)
  foreach(target IN LISTS ARGN)
    foreach(kind RUNTIME LIBRARY ARCHIVE)
      if(NOT CMAKE_${kind}_OUTPUT_DIRECTORY)
        set_target_properties(${target} PROPERTIES ${kind}_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})
      endif()
    endforeach()
  endforeach()
endfunction()
