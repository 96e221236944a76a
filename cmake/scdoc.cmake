# cmake -DSCDOC=... -DIN=page.scd -DOUT=page -P scdoc.cmake: one manual page from its
# scdoc source (scdoc reads standard input and writes standard output).
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
