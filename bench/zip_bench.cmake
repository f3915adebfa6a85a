# The peer: zlib's inflate, from Debian's zlib1g-dev.
find_package(ZLIB REQUIRED)
target_link_libraries(zip_bench PRIVATE ZLIB::ZLIB)
