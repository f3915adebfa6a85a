# giflib: the encoder that makes the test pictures and the decoder they are
# checked against.
target_link_libraries(gif_test PRIVATE gif)
