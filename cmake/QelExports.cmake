# The shared library's exports, from one module-definition file; included by the top-level list file.
#
#   qel_exports(<target> <def file> <version script>)
#       <target> exports by name exactly the calls the .def file lists and nothing else: on Windows
#       from the .def file itself; elsewhere from a linker version script written at <version
#       script> from the same list, up to the calls that exist only on Windows.
#   qel_msvc_import_library(<custom target> <def file> <import library> <out var>)
#       with mingw-w64, the import library in the short format MSVC's linker takes, written by
#       llvm-dlltool from the same list (an MSVC build writes its own); <out var> is its path, or
#       empty when there is none.

function(qel_exports target exports version_script)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${exports})
  if(WIN32)
    target_sources(${target} PRIVATE ${exports})
    return()
  endif()
  file(STRINGS ${exports} lines REGEX "^([ \t]+qel_icon_stamp_|; Windows only)")
  set(global "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^; Windows only")
      break()
    endif()
    string(REGEX REPLACE "^[ \t]+([A-Za-z0-9_]+).*" "\\1" name "${line}")
    string(APPEND global "    ${name};\n")
  endforeach()
  file(CONFIGURE OUTPUT ${version_script} CONTENT "{\n  global:\n${global}  local: *;\n};\n")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${version_script}" "LINKER:--as-needed")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${version_script})
endfunction()

function(qel_msvc_import_library custom_target exports import_library out_var)
  set(${out_var} "" PARENT_SCOPE)
  if(NOT WIN32 OR MSVC)
    return()
  endif()
  find_program(QEL_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-19 llvm-dlltool-18 llvm-dlltool-17
    llvm-dlltool-16 llvm-dlltool-15 llvm-dlltool-14)
  if(NOT QEL_LLVM_DLLTOOL)
    message(WARNING "llvm-dlltool not found: no qel_icon_stamp.lib for MSVC's linker")
    return()
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(ARM64|arm64|aarch64)$")
    set(machine arm64)
  elseif(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(machine i386:x86-64)
  else()
    set(machine i386)
  endif()
  get_filename_component(name ${import_library} NAME)
  add_custom_command(OUTPUT ${import_library}
    COMMAND ${QEL_LLVM_DLLTOOL} -m ${machine} -d ${exports} -l ${import_library}
    DEPENDS ${exports}
    COMMENT "MSVC import library ${name}"
    VERBATIM)
  add_custom_target(${custom_target} ALL DEPENDS ${import_library})
  set(${out_var} ${import_library} PARENT_SCOPE)
endfunction()
