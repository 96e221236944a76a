# Request checks, routing and replies of the listeners; replays the message corpus.
waypost_add_fuzzer(fuzz_request SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/request_fuzz.cc LIBS server
                   CORPUS corpus/message)
