# The request modifiers of both instantiations, and the commands and progress handler of
# the local request they are built on.
xrw_add_test(xrw_request_modificator_test ${CMAKE_CURRENT_LIST_DIR}/request/RequestModificatorTest.cpp)
xrw_add_test(xrw_request_command_test ${CMAKE_CURRENT_LIST_DIR}/request/RequestCommandTest.cpp)
