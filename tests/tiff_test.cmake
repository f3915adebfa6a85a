# libtiff: the writer of the test pictures and the reader they are checked against.
find_package(TIFF REQUIRED)
target_link_libraries(tiff_test PRIVATE TIFF::TIFF)
