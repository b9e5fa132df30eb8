set(FUZZ_SOURCES platform/src/registry_hive.cpp)
