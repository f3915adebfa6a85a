# liblhasa (Debian's liblhasa-dev) decodes "-pm1-" and "-pm2-": it checks
# that the test-only encoders write the formats as PMarc's tools read them.
find_package(PkgConfig REQUIRED)
pkg_check_modules(LHASA REQUIRED IMPORTED_TARGET liblhasa)
target_link_libraries(pmarc_test PRIVATE PkgConfig::LHASA)
