waypost_add_fuzzer(fuzz_message SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_message.cc LIBS dns
                   CORPUS corpus/message)
