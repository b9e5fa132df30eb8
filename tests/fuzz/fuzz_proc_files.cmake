set(FUZZ_SOURCES platform/src/proc_text.cpp)
