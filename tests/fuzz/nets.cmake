# The nets file reader (targeting::NetsMap). For a libFuzzer run:
#   build-fuzz/tests/fuzz/fuzz_nets -max_total_time=600 <corpus copy>
waypost_add_fuzzer(fuzz_nets
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/nets_fuzz.cc
  LIBS targeting
  CORPUS corpus/nets)
