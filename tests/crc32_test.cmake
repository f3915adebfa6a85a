# ZIP's CRC-32 from the shared CRC engine, on its own.
target_link_libraries(crc32_test PRIVATE crc)
