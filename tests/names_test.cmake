# The host's text conversions, compiled in from the host's own source.
target_sources(names_test PRIVATE ${PROJECT_SOURCE_DIR}/host/text.cpp)
target_include_directories(names_test PRIVATE ${PROJECT_SOURCE_DIR}/host)
