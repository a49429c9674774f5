# Cross build for 64-bit Windows with clang for the mingw-w64 target, linked by lld, with llvm's
# resource compiler: a second Windows compiler, so that code only gcc accepts is caught. It uses
# the C and C++ runtimes of the posix-threads flavour of mingw-w64, as the gcc build does.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${QEL_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${QEL_MINGW_TRIPLE})
# Debian's llvm-windres lives in the versioned folder only; it takes windres's options.
file(GLOB QEL_LLVM_BINDIRS /usr/lib/llvm-*/bin)
find_program(CMAKE_RC_COMPILER NAMES llvm-windres HINTS ${QEL_LLVM_BINDIRS} REQUIRED)

# Clang does not find the versioned folder ("12-posix") of mingw-w64's gcc runtime on its own: its
# C++ headers and libraries are given by the path the mingw-w64 gcc reports.
execute_process(COMMAND ${QEL_MINGW_TRIPLE}-gcc-posix -print-libgcc-file-name
  OUTPUT_VARIABLE QEL_MINGW_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE QEL_MINGW_FOUND)
if(NOT QEL_MINGW_FOUND EQUAL 0)
  message(FATAL_ERROR "clang for mingw-w64 needs ${QEL_MINGW_TRIPLE}-gcc-posix for its runtime")
endif()
get_filename_component(QEL_MINGW_GCC_DIR ${QEL_MINGW_LIBGCC} DIRECTORY)
set(QEL_MINGW_CXX_HEADERS ${QEL_MINGW_GCC_DIR}/include/c++)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${QEL_MINGW_CXX_HEADERS} ${QEL_MINGW_CXX_HEADERS}/${QEL_MINGW_TRIPLE}
  ${QEL_MINGW_CXX_HEADERS}/backward)
# The posix-threads runtime needs winpthread, which mingw-w64's gcc adds by itself and clang does
# not; lld takes libraries in any order.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-fuse-ld=lld -L${QEL_MINGW_GCC_DIR} -lpthread")
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/mingw-find-root.cmake)
# Tests run under Wine in a prefix private to the build folder; see cmake/wine.sh.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine.sh run)
