set(FUZZ_SOURCES
  broker/src/protocol/record_reader.cpp
  broker/src/protocol/records.cpp
  broker/src/protocol/request.cpp
  broker/src/protocol/response.cpp
  broker/src/protocol/envelope.cpp)
set(FUZZ_LIBRARIES varko_fuzz_platform varko_fuzz_asio)
