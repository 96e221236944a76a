# Health status files: the decoder against the library's own document parser.
waypost_add_fuzzer(fuzz_health_file
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/health_file_fuzz.cc
  LIBS health
  CORPUS corpus/health_file)
