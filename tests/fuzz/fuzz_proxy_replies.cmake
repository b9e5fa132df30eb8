set(FUZZ_SOURCES
  network/src/http_connect.cpp
  network/src/socks5.cpp
  network/src/stream.cpp
  network/src/bridge.cpp
  network/src/proxy_url.cpp
  network/src/url.cpp)
set(FUZZ_LIBRARIES varko_fuzz_platform varko_fuzz_asio)
