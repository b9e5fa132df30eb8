set(FUZZ_SOURCES
  platform/src/version_resource.cpp
  broker/src/installation/program_version.cpp
  platform/src/paths.cpp
  platform/src/errors.cpp
  platform/src/root.cpp
  platform/src/unicode.cpp
  platform/src/unique_fd.cpp)
