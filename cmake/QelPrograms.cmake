# How this project's programs are made on each host; included by the top-level list file.
#
#   qel_icon_stamp_platform(<target>)   what a program written against the Win32 API needs here
#   qel_windows_program(<target>)       the tool's form on Windows: GUI subsystem, manifest, version

if(WIN32)
  # The tool's manifest and version resource (tools/qel_icon_stamp.rc.in) are compiled by the Windows
  # resource compiler in use. A language is enabled in the directory common to every target that
  # uses it: besides the tool, test programs and the example game carry resources.
  enable_language(RC)
endif()

# qel_icon_stamp_platform(<target>): what a program written against the Win32 API needs on this host.
function(qel_icon_stamp_platform target)
  if(WIN32)
    target_link_libraries(${target} PRIVATE shell32)
  else()
    target_link_libraries(${target} PRIVATE qel_win32)
  endif()
endfunction()

# qel_windows_program(<target>): on Windows, the tool as the platform expects it: a GUI-subsystem
# program (no console window flashes when the game starts it) that keeps its standard main() entry
# point, with its manifest (asInvoker, long-path aware, supported systems) and version resource,
# which tools/CMakeLists.txt writes before any program takes it.
function(qel_windows_program target)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  if(WIN32)
    set(resources ${PROJECT_BINARY_DIR}/qel_icon_stamp.rc)
    target_sources(${target} PRIVATE ${resources})
    # A changed manifest is compiled in again, in whichever folder the program is defined.
    set_property(SOURCE ${resources} TARGET_DIRECTORY ${target}
      APPEND PROPERTY OBJECT_DEPENDS ${PROJECT_SOURCE_DIR}/tools/qel_icon_stamp.manifest)
  endif()
  if(MSVC)
    # The manifest comes from the resource file; the linker must not add one of its own.
    target_link_options(${target} PRIVATE /ENTRY:mainCRTStartup /MANIFEST:NO)
  endif()
endfunction()
