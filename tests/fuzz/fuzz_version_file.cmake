# The same code as the version-resource target, reached through a file.
include(${CMAKE_CURRENT_LIST_DIR}/fuzz_version_resource.cmake)
