# The peer: giflib, both to make the pictures and to decode them.
target_link_libraries(gif_bench PRIVATE gif)
