# The warnings a strict game turns on, as strict as games set them: the library's header must pass
# them as errors in the game's own targets.
set(QEL_GAME_WARNINGS -Wall -Wextra -Wpedantic -Wconversion -Wsign-conversion -Wshadow
  $<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QEL_GAME_WARNINGS $<$<COMPILE_LANGUAGE:CXX>:-Wuseless-cast>)
endif()
