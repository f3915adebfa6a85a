# The PIC tests write PNGs of the real pictures for a person to look at.
target_compile_definitions(pic_test PRIVATE PIC_PNG_DIR="${CMAKE_CURRENT_BINARY_DIR}/pic-png")
