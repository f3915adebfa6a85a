# The Pi tests write PNGs of the real pictures for a person to look at.
find_package(PNG REQUIRED)
target_link_libraries(pi_test PRIVATE PNG::PNG)
target_compile_definitions(pi_test PRIVATE PI_PNG_DIR="${CMAKE_BINARY_DIR}/pi-pictures")
