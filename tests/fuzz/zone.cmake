# The zone file reader. For a libFuzzer run:
#   build-fuzz/tests/fuzz/fuzz_zone -dict=tests/fuzz/zone.dict -max_total_time=600 <corpus copy>
waypost_add_fuzzer(fuzz_zone
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zone_fuzz.cc
  LIBS zones
  CORPUS corpus/zone)
