# One whole haul run with do-nothing endpoints: the run's own overhead.
xrw_add_bench(xrw_haul_start_bench ${CMAKE_CURRENT_LIST_DIR}/haul_start_bench.cpp)
