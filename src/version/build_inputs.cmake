# Writes OUTPUT from TEMPLATE with the build inputs and what git says about SOURCE_DIR.
# configure_file leaves OUTPUT untouched when the content is the same.
set(VCS_TIME "")
set(VCS_REVISION "")
set(VCS_MODIFIED "")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse HEAD
                  OUTPUT_VARIABLE rev RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    set(VCS_REVISION "${rev}")
    set(ENV{TZ} UTC)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} log -1 --format=%cd
                            --date=format-local:%Y-%m-%dT%H:%M:%SZ HEAD
                    OUTPUT_VARIABLE t RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0)
      set(VCS_TIME "${t}")
    endif()
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain
                    OUTPUT_VARIABLE st RESULT_VARIABLE rc ERROR_QUIET)
    if(rc EQUAL 0)
      if(st STREQUAL "")
        set(VCS_MODIFIED "false")
      else()
        set(VCS_MODIFIED "true")
      endif()
    endif()
  endif()
endif()
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
