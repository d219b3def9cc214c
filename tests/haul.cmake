# The haul control's run and services, the endpoint base and the connector.
xrw_add_test(xrw_haul_run_test ${CMAKE_CURRENT_LIST_DIR}/haul/HaulRunTest.cpp)
xrw_add_test(xrw_haul_services_test ${CMAKE_CURRENT_LIST_DIR}/haul/HaulServicesTest.cpp)
xrw_add_test(xrw_haul_endpoint_test ${CMAKE_CURRENT_LIST_DIR}/haul/EndpointInterfacesTest.cpp)
