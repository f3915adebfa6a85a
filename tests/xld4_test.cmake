# The XLD4 tests write PNGs of the real pictures for a person to look at.
target_compile_definitions(xld4_test PRIVATE XLD4_PNG_DIR="${CMAKE_CURRENT_BINARY_DIR}/xld4-png")
