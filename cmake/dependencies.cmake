# Every outside library comes from a Debian package (scripts/setup).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)

function(varko_pkg name)
  pkg_check_modules(${name}_PC REQUIRED IMPORTED_TARGET ${ARGN})
  add_library(varko::${name} INTERFACE IMPORTED GLOBAL)
  target_link_libraries(varko::${name} INTERFACE PkgConfig::${name}_PC)
endfunction()

varko_pkg(sodium libsodium)
varko_pkg(ssh libssh)
varko_pkg(sqlite3 sqlite3)
varko_pkg(argon2 libargon2)
varko_pkg(icu icu-uc icu-i18n)
varko_pkg(acl libacl)
# The window layer: raw Xlib with Xft text, no toolkit.
varko_pkg(x11 x11 xft fontconfig xrender xrandr)

find_package(nlohmann_json 3 REQUIRED)
add_library(varko::nlohmann INTERFACE IMPORTED GLOBAL)
target_link_libraries(varko::nlohmann INTERFACE nlohmann_json::nlohmann_json)

find_package(Boost 1.81 REQUIRED)
add_library(varko::asio INTERFACE IMPORTED GLOBAL)
target_link_libraries(varko::asio INTERFACE Boost::headers OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
target_compile_definitions(varko::asio INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_NO_TS_EXECUTORS)
