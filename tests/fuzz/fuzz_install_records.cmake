set(FUZZ_SOURCES
  broker/src/installation/record.cpp
  broker/src/installation/journal.cpp
  broker/src/installation/pretty_json.cpp
  broker/src/protocol/record_reader.cpp)
