# Health override files: the rule reader, and the glob against the C library's matcher.
waypost_add_fuzzer(fuzz_overrides
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/overrides_fuzz.cc
  LIBS health
  CORPUS corpus/overrides)
