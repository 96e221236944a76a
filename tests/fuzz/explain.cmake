waypost_add_fuzzer(explain_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/explain_fuzz.cc
                   LIBS http server CORPUS corpus/explain)
