# The creator registry and the factory kit.
xrw_add_test(xrw_factory_test
  factory/FactoryTestProducts.cpp
  factory/FunctionalMultiplexerTest.cpp
  factory/RegistrationTest.cpp
  factory/HaulControlFactoryTest.cpp
  factory/ConcurrentLookupTest.cpp)

# A real module that registers into the kit while it is loaded, and the test that loads it.
add_library(xrw_factory_test_module MODULE factory/FactoryTestModule.cpp)
target_link_libraries(xrw_factory_test_module PRIVATE XRWHaulControl xrw_warnings)
xrw_add_test(xrw_factory_module_test
  factory/FactoryTestProducts.cpp
  factory/FactoryModuleTest.cpp)
add_dependencies(xrw_factory_module_test xrw_factory_test_module)
target_compile_definitions(xrw_factory_module_test PRIVATE
  XRW_FACTORY_TEST_MODULE="$<TARGET_FILE:xrw_factory_test_module>")
target_link_libraries(xrw_factory_module_test PRIVATE ${CMAKE_DL_LIBS})

# Loads the module into a process that links the runtime but not the haul library, so that
# closing the module unloads the library and its kit.
add_executable(xrw_factory_unload_test factory/KitUnloadTest.cpp)
target_link_libraries(xrw_factory_unload_test PRIVATE XRWRuntime GTest::gtest_main ${CMAKE_DL_LIBS} xrw_warnings)
add_dependencies(xrw_factory_unload_test xrw_factory_test_module)
target_compile_definitions(xrw_factory_unload_test PRIVATE
  XRW_FACTORY_TEST_MODULE="$<TARGET_FILE:xrw_factory_test_module>")
gtest_discover_tests(xrw_factory_unload_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
