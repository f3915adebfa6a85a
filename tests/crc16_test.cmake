# Pafnor's CRC-16 on its own, compiled in from the module's source.
target_sources(crc16_test PRIVATE ${PROJECT_SOURCE_DIR}/pafnor/crc16.cpp)
target_include_directories(crc16_test PRIVATE ${PROJECT_SOURCE_DIR}/pafnor)
