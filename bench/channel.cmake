# The in-process data path against a raw socket pair and stdio, with ratio lines.
xrw_add_bench(xrw_channel_bench ${CMAKE_CURRENT_LIST_DIR}/channel_bench.cpp)
