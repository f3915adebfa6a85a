# The peer: libtiff, both to make the pictures and to decode them.
find_package(TIFF REQUIRED)
target_link_libraries(tiff_bench PRIVATE TIFF::TIFF)
