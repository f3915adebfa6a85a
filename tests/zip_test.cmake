# zlib makes deflate streams of every kind for the inflate checks (used as a
# black-box encoder); the fuzz seeds are replayed as regression fixtures.
find_package(ZLIB REQUIRED)
target_link_libraries(zip_test PRIVATE ZLIB::ZLIB)
target_compile_definitions(zip_test PRIVATE DIB_ZIP_SEEDS="${PROJECT_SOURCE_DIR}/fuzz/seeds/zip")
