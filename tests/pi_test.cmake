# The Pi tests write PNGs of the real pictures for a person to look at.
target_compile_definitions(pi_test PRIVATE PI_PNG_DIR="${CMAKE_BINARY_DIR}/pi-pictures")
