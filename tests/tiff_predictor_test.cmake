# Kelvra's predictor on its own, compiled in from the module's source.
target_sources(tiff_predictor_test PRIVATE ${PROJECT_SOURCE_DIR}/kelvra/predictor.cpp)
target_include_directories(tiff_predictor_test PRIVATE ${PROJECT_SOURCE_DIR}/kelvra)
