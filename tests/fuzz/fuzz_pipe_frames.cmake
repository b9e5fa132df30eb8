# The frame code of the frame target, read through the service's pipe reader.
include(${CMAKE_CURRENT_LIST_DIR}/fuzz_frames.cmake)
set(FUZZ_LIBRARIES varko_fuzz_platform varko_fuzz_asio)
