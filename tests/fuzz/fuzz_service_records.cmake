set(FUZZ_SOURCES platform/src/scm_records.cpp platform/src/errors.cpp)
