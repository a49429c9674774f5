# Resource reading and update: contract tests (both hosts), and real mingw programs updated natively
# and run under Wine.
qel_add_test(resource_update_test WIN32_API
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resource_update_test.cpp ${CMAKE_CURRENT_LIST_DIR}/resource_test_support.cpp
  LIBS icon_stamp qel_test_support)
qel_add_test(resource_read_test WIN32_API
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resource_read_test.cpp ${CMAKE_CURRENT_LIST_DIR}/resource_test_support.cpp
  LIBS qel_test_support)

# Real programs: built with mingw-w64 at build time (x86-64 and i686; with and without resources,
# with DWARF symbols -g and stripped -s), updated natively, run under Wine.
if(NOT WIN32)
  set(programs "")
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/resource_programs)
  set(source ${CMAKE_CURRENT_LIST_DIR}/programs)
  if(QEL_MINGW64_CXX AND QEL_WINDRES64 AND QEL_WINE)
    file(MAKE_DIRECTORY ${folder})
    set(widths 64)
    if(QEL_MINGW32_CXX AND QEL_WINDRES32)
      list(APPEND widths 32)
    endif()
    foreach(bits ${widths})
      set(cxx ${QEL_MINGW${bits}_CXX})
      set(windres ${QEL_WINDRES${bits}})
      add_custom_command(OUTPUT ${folder}/hello${bits}.res.o
        COMMAND ${windres} -O coff -o ${folder}/hello${bits}.res.o ${source}/resource_hello.rc
        DEPENDS ${source}/resource_hello.rc VERBATIM)
      foreach(variant rc_g rc_s g s)
        set(extra "")
        set(deps ${source}/resource_hello.cpp)
        if(variant MATCHES "^rc_")
          list(APPEND extra ${folder}/hello${bits}.res.o)
          list(APPEND deps ${folder}/hello${bits}.res.o)
        endif()
        string(REGEX REPLACE "^rc_" "" symbols ${variant})
        set(out ${folder}/hello${bits}_${variant}.exe)
        add_custom_command(OUTPUT ${out}
          COMMAND ${cxx} -std=c++17 -O1 -${symbols} -static -o ${out} ${source}/resource_hello.cpp ${extra}
          DEPENDS ${deps} VERBATIM)
        list(APPEND programs ${out})
      endforeach()
    endforeach()
    add_custom_command(OUTPUT ${folder}/resource_find.exe
      COMMAND ${QEL_MINGW64_CXX} -std=c++17 -O1 -s -static -municode -o ${folder}/resource_find.exe
              ${source}/resource_find.cpp
      DEPENDS ${source}/resource_find.cpp VERBATIM)
    list(APPEND programs ${folder}/resource_find.exe)
    add_custom_target(resource_programs DEPENDS ${programs})
  else()
    set(folder "")
  endif()
  find_program(QEL_MINGW_OBJDUMP x86_64-w64-mingw32-objdump)
  if(NOT QEL_MINGW_OBJDUMP)
    set(QEL_MINGW_OBJDUMP "")
  endif()
  qel_add_test(resource_programs_test WIN32_API NEEDS_WINE
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/resource_programs_test.cpp ${CMAKE_CURRENT_LIST_DIR}/resource_test_support.cpp
    LIBS icon_stamp qel_test_support)
  target_compile_definitions(resource_programs_test PRIVATE
    QEL_RESOURCE_PROGRAMS="${folder}" QEL_WINE_SH="${QEL_WINE_SH}" QEL_OBJDUMP="${QEL_MINGW_OBJDUMP}")
  if(TARGET resource_programs)
    add_dependencies(resource_programs_test resource_programs)
  endif()
endif()
