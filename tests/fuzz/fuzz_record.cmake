set(FUZZ_SOURCES
  broker/src/store/record.cpp
  broker/src/protocol/records.cpp
  broker/src/protocol/record_reader.cpp
  broker/src/protocol/record_stream.cpp
  tests/support/tree_record_reader.cpp)
