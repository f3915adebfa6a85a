# The sweeps take their inputs from the fuzz seed folders.
target_compile_definitions(faults_test PRIVATE DIB_SEED_DIR="${PROJECT_SOURCE_DIR}/fuzz/seeds")
