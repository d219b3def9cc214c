# The creator registry and the factory kit.
xrw_add_test(xrw_factory_test
  factory/FactoryTestProducts.cpp
  factory/FunctionalMultiplexerTest.cpp
  factory/RegistrationTest.cpp
  factory/HaulControlFactoryTest.cpp
  factory/ConcurrentLookupTest.cpp)

# A real module that registers into the kit while it is loaded, and the test that loads it.
# Windows' loader finds the module by its name beside the test programs (one directory
# holds every DLL and program of that build); dlopen is given its path.
add_library(xrw_factory_test_module MODULE factory/FactoryTestModule.cpp)
if(WIN32)
  set(xrw_factory_test_module_file "$<TARGET_FILE_NAME:xrw_factory_test_module>")
else()
  set(xrw_factory_test_module_file "$<TARGET_FILE:xrw_factory_test_module>")
endif()
target_link_libraries(xrw_factory_test_module PRIVATE XRWHaulControl xrw_warnings)
xrw_add_test(xrw_factory_module_test
  factory/FactoryTestProducts.cpp
  factory/FactoryModuleTest.cpp)
add_dependencies(xrw_factory_module_test xrw_factory_test_module)
target_compile_definitions(xrw_factory_module_test PRIVATE
  XRW_FACTORY_TEST_MODULE="${xrw_factory_test_module_file}")
target_link_libraries(xrw_factory_module_test PRIVATE ${CMAKE_DL_LIBS})

# Loads the module into a process that links the runtime but not the haul library, so that
# closing the module unloads the library and its kit.
add_executable(xrw_factory_unload_test factory/KitUnloadTest.cpp support/DynamicLibrary.cpp)
target_link_libraries(xrw_factory_unload_test PRIVATE XRWRuntime GTest::gtest_main ${CMAKE_DL_LIBS} xrw_warnings)
add_dependencies(xrw_factory_unload_test xrw_factory_test_module)
target_compile_definitions(xrw_factory_unload_test PRIVATE
  XRW_FACTORY_TEST_MODULE="${xrw_factory_test_module_file}")
gtest_discover_tests(xrw_factory_unload_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
