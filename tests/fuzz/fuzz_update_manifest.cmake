set(FUZZ_SOURCES
  broker/src/update/manifest.cpp
  broker/src/installation/pretty_json.cpp)
set(FUZZ_LIBRARIES varko_fuzz_platform)
