# In the ThreadSanitizer build this test is made alone, with only the
# modules it loads and the two support files it uses, so that the build
# stays short.
if(DIB_TSAN)
  add_executable(threads_test threads_test.cpp support/files.cpp support/modules.cpp)
  target_include_directories(threads_test PRIVATE support)
  target_link_libraries(threads_test PRIVATE dibplatform GTest::gtest_main ${CMAKE_DL_LIBS})
  target_compile_definitions(threads_test PRIVATE
    DIB_MODULE_DIR="${DIB_OUTPUT_DIR}"
    DIB_CONFORMANCE_DIR="${PROJECT_SOURCE_DIR}/../shared/conformance")
  add_dependencies(threads_test ribsto halvik mosket kelvra drumel pafnor)
  gtest_discover_tests(threads_test DISCOVERY_TIMEOUT 120 PROPERTIES ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/threads_test.supp")
endif()
# The inputs are the fuzz seeds of each format.
target_compile_definitions(threads_test PRIVATE DIB_THREADS_SEEDS="${PROJECT_SOURCE_DIR}/fuzz/seeds")
