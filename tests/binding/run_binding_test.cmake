# Makes the binding test's programs, icons and log with the real tool, in a folder whose name holds
# non-ASCII letters, then runs the C# test on them with mono.
#   cmake -DMONO=.. -DPROGRAM=binding_*_test.exe -DMAKE_SAMPLE=.. -DTOOL=.. -DWORK=<folder> -DVERSION=..
#         -P run_binding_test.cmake

set(folder "${WORK}/Spiele Jörg 游戏")
set(stamp "Jörg 游戏 nightly")
set(refused "Jörg kaputt")

function(run expected)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status STREQUAL "${expected}")
    message(FATAL_ERROR "${ARGN}\nexited ${status}, not ${expected}:\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${folder}")
run(0 "${MAKE_SAMPLE}" "${folder}/plain.exe" "${folder}/winter.ico")
file(COPY_FILE "${folder}/plain.exe" "${folder}/stamped.exe")
file(WRITE "${folder}/broken.ico" "not an icon file\n")
run(0 "${TOOL}" "${folder}/stamped.exe" "${folder}/winter.ico" "${stamp}" "${folder}/stamp.log")
run(2 "${TOOL}" "${folder}/stamped.exe" "${folder}/broken.ico" "${refused}" "${folder}/stamp.log")
file(WRITE "${WORK}/fixture.txt" "${folder}\n${stamp}\n${refused}\n${VERSION}\n")

execute_process(COMMAND "${MONO}" --debug "${PROGRAM}" "${WORK}/fixture.txt" RESULT_VARIABLE status)
if(NOT status STREQUAL "0")
  message(FATAL_ERROR "the C# binding test exited ${status}")
endif()
