# The in-process data path: buffered end, local channel and connector, local endpoint
# base, and a whole haul between two in-process endpoints.
xrw_add_test(xrw_buffered_channel_end_test ${CMAKE_CURRENT_LIST_DIR}/channel/BufferedChannelEndTest.cpp)
xrw_add_test(xrw_local_channel_test ${CMAKE_CURRENT_LIST_DIR}/channel/LocalChannelTest.cpp)
xrw_add_test(xrw_local_endpoint_test ${CMAKE_CURRENT_LIST_DIR}/channel/LocalEndpointTest.cpp ${CMAKE_CURRENT_LIST_DIR}/channel/FailingAllocator.cpp)
xrw_add_test(xrw_local_haul_test ${CMAKE_CURRENT_LIST_DIR}/channel/LocalHaulTest.cpp)
