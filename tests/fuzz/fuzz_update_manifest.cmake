set(FUZZ_SOURCES
  broker/src/update/manifest.cpp
  broker/src/installation/pretty_json.cpp
  broker/src/installation/durable_file.cpp
  broker/src/windows/security_descriptor.cpp
  broker/src/windows/token_identity.cpp)
set(FUZZ_LIBRARIES varko_fuzz_platform)
