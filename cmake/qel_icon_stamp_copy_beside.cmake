# qel_icon_stamp_copy_beside(<target>)
#   After each build of the game's program <target>, copies the tool qel::qel_icon_stamp into the
#   folder of <target>'s program, where the game starts it as it exits, and with it
#   qel_icon_stamp.dll when <target> links qel::icon_stamp_shared on Windows (directly or through
#   another of the game's targets), where the loader looks for it. A game that added the
#   qel_icon_stamp sources gets the tool built first; one that found the package copies the
#   package's tool.
function(qel_icon_stamp_copy_beside target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "qel_icon_stamp_copy_beside: ${target} is not a target")
  endif()
  if(NOT TARGET qel::qel_icon_stamp)
    message(FATAL_ERROR "qel_icon_stamp_copy_beside: there is no qel::qel_icon_stamp: add the "
      "qel_icon_stamp sources (add_subdirectory, FetchContent) or find_package(qel_icon_stamp) first")
  endif()
  get_target_property(built qel::qel_icon_stamp ALIASED_TARGET)
  if(built)
    add_dependencies(${target} ${built})
  endif()
  # Our DLL out of the program's run-time DLLs, picked by its file name: naming the DLL's target
  # here would make every game build it, also one that links only the static library. The list is
  # empty off Windows and for a game that does not link the DLL; the tool keeps the copy from ever
  # running with nothing to copy. CMake before 3.21 cannot list the DLLs: the tool goes alone.
  set(dll "")
  if(CMAKE_VERSION VERSION_GREATER_EQUAL 3.21)
    set(dll "$<FILTER:$<TARGET_RUNTIME_DLLS:${target}>,INCLUDE,(^|/)qel_icon_stamp[.]dll$>")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:qel::qel_icon_stamp> ${dll}
            $<TARGET_FILE_DIR:${target}>
    COMMENT "Copying qel_icon_stamp beside ${target}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
endfunction()
