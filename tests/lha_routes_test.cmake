# Pafnor's decoders compiled in from the module's source (all but its export
# table), so that the static-Huffman run can be set aside for the plain
# symbol-by-symbol decoding it is compared with.
file(GLOB lha_routes_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/pafnor/*.cpp)
list(FILTER lha_routes_sources EXCLUDE REGEX "/exports\\.cpp$")
target_sources(lha_routes_test PRIVATE ${lha_routes_sources})
target_include_directories(lha_routes_test PRIVATE ${PROJECT_SOURCE_DIR}/pafnor)
target_link_libraries(lha_routes_test PRIVATE crc)
