# LHA's CRC-16 from the shared CRC engine, on its own.
target_link_libraries(crc16_test PRIVATE crc)
