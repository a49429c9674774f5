# qel_icon_stamp_copy_beside(<target>)
#   After each build of the game's program <target>, copies the tool qel::qel_icon_stamp into the
#   folder of <target>'s program, where the game starts it as it exits. A game that added the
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
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:qel::qel_icon_stamp>
            $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_NAME:qel::qel_icon_stamp>
    COMMENT "Copying qel_icon_stamp beside ${target}"
    VERBATIM)
endfunction()
