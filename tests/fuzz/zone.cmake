waypost_add_fuzzer(fuzz_zone
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zone_fuzz.cc
  LIBS zones
  CORPUS corpus/zone)
