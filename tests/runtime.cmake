# The stand-in runtime: reference count, identifiers, pipe transport, logger and error
# text, request base, configuration store.
set(xrw_runtime_tests ${CMAKE_CURRENT_LIST_DIR}/runtime)
xrw_add_test(xrw_refcounter_test ${xrw_runtime_tests}/RefCounterTest.cpp)
xrw_add_test(xrw_identifier_test ${xrw_runtime_tests}/IdentifierTest.cpp)
xrw_add_test(xrw_pipe_transport_test ${xrw_runtime_tests}/PipeTransportTest.cpp
             ${xrw_runtime_tests}/AllocationWatch.cpp)
xrw_add_test(xrw_runtime_services_test ${xrw_runtime_tests}/RuntimeServicesTest.cpp)
if(WIN32)
  target_link_libraries(xrw_runtime_services_test PRIVATE ws2_32) # inet_pton
endif()
xrw_add_test(xrw_request_base_test ${xrw_runtime_tests}/RequestBaseTest.cpp)
xrw_add_test(xrw_configuration_test ${xrw_runtime_tests}/ConfigurationTest.cpp)
