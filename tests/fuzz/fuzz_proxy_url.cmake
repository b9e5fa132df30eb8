set(FUZZ_SOURCES network/src/url.cpp network/src/proxy_url.cpp)
