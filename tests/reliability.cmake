# Reliability: faults made real (descriptors exhausted, peers closed mid-transfer,
# exceptions at the late steps of a run and from every creator) and load (many hauls at
# once, many connect/transfer/drop cycles). Every test ends by itself: each guards its work
# with a watchdog, and CTest's timeout stands behind it.
# Linux only: the faults are made with RLIMIT_NOFILE, /proc and POSIX signals.
if(WIN32)
  return()
endif()
set(xrw_reliability_dir ${CMAKE_CURRENT_LIST_DIR}/reliability)

add_library(xrw_reliability_support STATIC ${xrw_reliability_dir}/ReliabilitySupport.cpp)
target_link_libraries(xrw_reliability_support PUBLIC Threads::Threads PRIVATE xrw_warnings)
target_include_directories(xrw_reliability_support PUBLIC ${PROJECT_SOURCE_DIR})

# Sanitizer builds skip what only holds without them (flat memory figures; a fresh process
# with no descriptor free under UBSan), and ThreadSanitizer's build moves fewer bytes per
# haul in the load test, since it makes every byte cost many times more; the flags say which
# sanitizers are in.
string(TOUPPER "${CMAKE_BUILD_TYPE}" xrw_reliability_build_type)
set(xrw_reliability_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${xrw_reliability_build_type}}")
if(xrw_reliability_flags MATCHES "-fsanitize=")
  target_compile_definitions(xrw_reliability_support PUBLIC XRW_RELIABILITY_SANITIZED)
endif()
if(xrw_reliability_flags MATCHES "-fsanitize=[^ ]*thread")
  target_compile_definitions(xrw_reliability_support PUBLIC XRW_RELIABILITY_TSAN)
endif()
if(xrw_reliability_flags MATCHES "-fsanitize=[^ ]*(undefined|vptr)")
  target_compile_definitions(xrw_reliability_support PUBLIC XRW_RELIABILITY_UBSAN)
endif()

xrw_add_test(xrw_reliability_peer_test ${xrw_reliability_dir}/PeerClosedTest.cpp)
target_link_libraries(xrw_reliability_peer_test PRIVATE xrw_reliability_support)

xrw_add_test(xrw_reliability_exception_test
  ${xrw_reliability_dir}/ExceptionTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/factory/FactoryTestProducts.cpp)
target_link_libraries(xrw_reliability_exception_test PRIVATE xrw_reliability_support)

xrw_add_test(xrw_reliability_load_test ${xrw_reliability_dir}/LoadTest.cpp)
target_link_libraries(xrw_reliability_load_test PRIVATE xrw_reliability_support)

# The file haul and the runner: their targets are made in examples/, which is read after
# this directory, so they are named here and resolved when the build is generated.
if(XRW_BUILD_EXAMPLES AND EXISTS ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt)
  xrw_add_test(xrw_reliability_descriptor_test
    ${xrw_reliability_dir}/DescriptorExhaustionTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/examples/HaulProcess.cpp)
  target_link_libraries(xrw_reliability_descriptor_test PRIVATE xrw_reliability_support XRWFileHaul)
  add_dependencies(xrw_reliability_descriptor_test xrw-haul)
  target_compile_definitions(xrw_reliability_descriptor_test PRIVATE
    XRW_HAUL_BINARY="$<TARGET_FILE:xrw-haul>")
endif()
