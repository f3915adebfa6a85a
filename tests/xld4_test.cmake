find_package(PNG REQUIRED)
target_link_libraries(xld4_test PRIVATE PNG::PNG)
target_compile_definitions(xld4_test PRIVATE XLD4_PNG_DIR="${CMAKE_CURRENT_BINARY_DIR}/xld4-png")
