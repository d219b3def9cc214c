# Channel set-up and teardown against a raw socket pair, and reference-count traffic of
# endpoint handles against std::shared_ptr, on 1 and 8 threads.
xrw_add_bench(xrw_perf_bench ${CMAKE_CURRENT_LIST_DIR}/perf_bench.cpp)
