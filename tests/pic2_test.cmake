find_package(PNG REQUIRED)
target_link_libraries(pic2_test PRIVATE PNG::PNG)
