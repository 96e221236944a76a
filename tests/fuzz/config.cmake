waypost_add_fuzzer(fuzz_config SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_config.cc
                   LIBS appconfig CORPUS corpus/config)
waypost_add_fuzzer(fuzz_basicauth SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_basicauth.cc
                   LIBS http CORPUS corpus/basicauth)
