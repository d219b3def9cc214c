# The file-haul module and the xrw-haul runner (built when examples are enabled). Read by
# tests/CMakeLists.txt, or by examples/CMakeLists.txt when the runner's targets come later.
if(TARGET xrw-haul AND NOT TARGET xrw_examples_runner_test)
  set(xrw_examples_tests ${PROJECT_SOURCE_DIR}/tests/examples)
  # Loaded by the runner tests with --module.
  add_library(xrw_test_haul_module MODULE ${xrw_examples_tests}/TestHaulModule.cpp)
  target_link_libraries(xrw_test_haul_module PRIVATE XRWHaulControl xrw_warnings)
  target_include_directories(xrw_test_haul_module PRIVATE ${PROJECT_SOURCE_DIR})

  xrw_add_test(xrw_examples_runner_test ${xrw_examples_tests}/XRWHaulRunnerTest.cpp ${xrw_examples_tests}/HaulProcess.cpp)
  add_dependencies(xrw_examples_runner_test xrw-haul xrw_test_haul_module)
  target_compile_definitions(xrw_examples_runner_test PRIVATE
    XRW_HAUL_BINARY="$<TARGET_FILE:xrw-haul>"
    XRW_TEST_MODULE="$<TARGET_FILE:xrw_test_haul_module>"
    XRW_HAUL_VERSION="${PROJECT_VERSION}")

  xrw_add_test(xrw_examples_filehaul_test ${xrw_examples_tests}/XRWFileHaulModuleTest.cpp ${xrw_examples_tests}/HaulProcess.cpp)
  target_link_libraries(xrw_examples_filehaul_test PRIVATE XRWFileHaul)

  # Opens and closes the module itself, so it must not link it.
  xrw_add_test(xrw_examples_unload_test ${xrw_examples_tests}/XRWFileHaulUnloadTest.cpp)
  add_dependencies(xrw_examples_unload_test XRWFileHaul)
  target_link_libraries(xrw_examples_unload_test PRIVATE ${CMAKE_DL_LIBS})
  target_compile_definitions(xrw_examples_unload_test PRIVATE XRW_FILEHAUL_MODULE="$<TARGET_FILE:XRWFileHaul>")
endif()
