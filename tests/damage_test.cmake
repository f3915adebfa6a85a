# The sweeps damage the fuzz seeds (and the conformance files when present).
target_compile_definitions(damage_test PRIVATE DIB_SEED_DIR="${PROJECT_SOURCE_DIR}/fuzz/seeds")
