set(FUZZ_SOURCES
  broker/src/update/package_signature.cpp
  broker/src/update/minisign_files.cpp)
