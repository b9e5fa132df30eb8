set(FUZZ_SOURCES
  broker/src/installation/registry_value.cpp
  platform/src/registry_hive.cpp)
