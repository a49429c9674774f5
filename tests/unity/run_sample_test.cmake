# Makes the sample test's programs with the real tool, in a folder whose name holds non-ASCII
# letters, then runs the test with mono.
#   cmake -DMONO=.. -DPROGRAM=sample_test.exe -DMAKE_SAMPLE=.. -DTOOL=.. -DWORK=<folder> -P run_sample_test.cmake

set(folder "${WORK}/Spiele Jörg 游戏")
set(stamp "Jörg 游戏 nightly")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status STREQUAL "0")
    message(FATAL_ERROR "${ARGN}\nexited ${status}:\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${folder}")
run("${MAKE_SAMPLE}" "${folder}/plain.exe" "${folder}/winter.ico")
file(COPY_FILE "${folder}/plain.exe" "${folder}/stamped.exe")
run("${TOOL}" "${folder}/stamped.exe" "${folder}/winter.ico" "${stamp}" "${WORK}/stamp.log")

execute_process(COMMAND "${MONO}" --debug "${PROGRAM}" "${folder}" "${stamp}" RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "the Unity sample test exited ${status}")
endif()
