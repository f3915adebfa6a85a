find_package(PNG REQUIRED)
target_link_libraries(pic_test PRIVATE PNG::PNG)
target_compile_definitions(pic_test PRIVATE PIC_PNG_DIR="${CMAKE_CURRENT_BINARY_DIR}/pic-png")
