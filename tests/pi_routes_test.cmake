# Gobrel's decoding compiled in from the module's source (all but its export
# table), so that its byte-shuffle route can be set aside for the shifts and
# masks it is compared with.
file(GLOB pi_routes_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/gobrel/*.cpp)
list(FILTER pi_routes_sources EXCLUDE REGEX "/exports\\.cpp$")
target_sources(pi_routes_test PRIVATE ${pi_routes_sources})
target_include_directories(pi_routes_test PRIVATE ${PROJECT_SOURCE_DIR}/gobrel)
