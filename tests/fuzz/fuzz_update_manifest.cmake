set(FUZZ_SOURCES
  broker/src/update/manifest.cpp
  broker/src/installation/pretty_json.cpp
  broker/src/installation/durable_file.cpp)
set(FUZZ_LIBRARIES varko_fuzz_platform)
