set(FUZZ_SOURCES
  broker/src/update/package_signature.cpp)
