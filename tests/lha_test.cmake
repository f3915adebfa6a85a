# The fuzz seeds are replayed, with damage, as regression fixtures.
target_compile_definitions(lha_test PRIVATE DIB_LHA_SEEDS="${PROJECT_SOURCE_DIR}/fuzz/seeds/lha")
